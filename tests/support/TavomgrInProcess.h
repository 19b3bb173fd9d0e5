// Runs tavomgr's command line in this process (RunTavomgr) with standard
// output and standard error captured; the credentials folder comes from
// TAVO_CREDENTIALS as set by the caller. Header only: only the
// credentials manager's tests link the library it calls.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "credmgr/Commands.h"

namespace tavo::test {

struct TavomgrRun {
  std::string out, err;
  int status = -1;
};

inline TavomgrRun RunTavomgrInProcess(std::vector<std::string> args) {
  args.insert(args.begin(), "tavomgr");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  TavomgrRun r;
  r.status = credmgr::RunTavomgr(static_cast<int>(argv.size()), argv.data());
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// The same with standard input read from the file input (answers to the
// command's questions); the process's standard input comes back after.
inline TavomgrRun RunTavomgrWithInput(const std::string& input, std::vector<std::string> args) {
  const int saved = dup(STDIN_FILENO);
  const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  dup2(in, STDIN_FILENO);
  clearerr(stdin);
  TavomgrRun r = RunTavomgrInProcess(std::move(args));
  dup2(saved, STDIN_FILENO);
  clearerr(stdin);
  close(saved);
  close(in);
  return r;
}

}  // namespace tavo::test
