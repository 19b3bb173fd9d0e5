// Running a command line under preload with the test back ends switched on
// ("+debugtest"), for the integration tests of this folder: its standard
// output, or the exit status and output when it did not exit with 0.
// options go into TAVO_OPTIONS beside "+debugtest" (e.g. "cachehome=DIR/"
// for a metadata store of the test's own). Without a "cachehome=" of their
// own, the programs of one test process share a store of that process:
// the user's store in /dev/shm is shared by every test on the machine, and
// a listing of "s3://" cached there from another test's server lacks this
// test's buckets.
#pragma once

#include <unistd.h>

#include <string>

#include "tests/support/TestEnv.h"

inline std::string RunUnderPreload(const std::string& environment, const std::string& command,
                                   const std::string& options = "") {
  const std::string store =
      options.find("cachehome=") == std::string::npos ? " cachehome=" + tavo::test::ProcessStoreFolder() + "/" : "";
  int status = -1;
  std::string out = tavo::test::RunCommand(environment + " LD_PRELOAD=" + tavo::test::PreloadPath() +
                                               " TAVO_OPTIONS='+debugtest " + options + store + "' " + command,
                                           &status);
  return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
}

// This test program itself, which runs as the program under test when the
// environment asks it to.
inline std::string SelfProgram() { return "/proc/" + std::to_string(getpid()) + "/exe"; }
