// What the benchmarks that time programs under preload share: their
// arguments (MiB, folder), a fresh folder, the command prefix that puts a
// program under preload on the test cloud, and the timing of shell
// commands (best of three alternating rounds, with dirty pages written out
// before each run so none pays for another's write-back).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace tavo::bench {

// The size in MiB (first argument, default 1024) and a new folder below
// the second argument ($TMPDIR or /tmp by default); false, with a
// message, when no folder could be made.
inline bool BenchSetup(int argc, char** argv, long* mib, std::string* dir) {
  *mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const char* tmp = getenv("TMPDIR");
  std::string base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  *dir = base + "/tavo-bench-XXXXXX";
  if (mkdtemp(dir->data())) return true;
  perror("mkdtemp");
  return false;
}

// `mib` MiB of random bytes in the file `path`; false, with a message,
// when it could not be written.
inline bool WriteRandomFile(const std::string& path, long mib) {
  if (std::system(("head -c " + std::to_string(mib) + "M /dev/urandom > '" + path + "'").c_str()) ==
      0) {
    return true;
  }
  fprintf(stderr, "could not write %s\n", path.c_str());
  return false;
}

// Put before a command: runs it under this build's preload with the test
// back ends on.
inline std::string UnderPreload() {
  return "LD_PRELOAD='" + std::string(TAVO_BINARY_DIR) + "/preload.so' TAVO_OPTIONS=+debugtest ";
}

// The same with options added to TAVO_OPTIONS.
inline std::string UnderPreloadOptions(const std::string& options) {
  return "LD_PRELOAD='" + std::string(TAVO_BINARY_DIR) + "/preload.so' TAVO_OPTIONS='+debugtest " + options + "' ";
}

// Runs the shell command under preload with the credential store in
// `credentials`, the environment's assignments before it and options added
// to TAVO_OPTIONS; false, with a message, when it failed. Its metadata
// store is `storeFolder` when given (a later program may find what this
// one left there), else one of its own in /dev/shm, where preload keeps it
// by default, removed afterwards.
inline bool UnderPreloadWithStore(const std::string& credentials, const std::string& command,
                                  const std::string& options = "", const std::string& environment = "",
                                  const std::string& storeFolder = "") {
  std::string home = storeFolder;
  if (home.empty()) {
    home = "/dev/shm/tavo-bench-XXXXXX";
    if (!mkdtemp(home.data())) return false;
  }
  const std::string line = environment + " TAVO_CREDENTIALS='" + credentials + "' " + UnderPreloadOptions(
      "cachehome=" + home + "/ " + options) + command;
  const bool ran = std::system(line.c_str()) == 0;
  if (storeFolder.empty()) (void)std::system(("rm -rf --one-file-system '" + home + "'").c_str());
  if (!ran) fprintf(stderr, "bench: failed under preload: %s\n", command.c_str());
  return ran;
}

inline double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Seconds each shell command takes, best of `rounds` rounds in which the
// commands alternate. All negative when a command fails.
inline std::vector<double> TimeAlternating(const std::vector<std::string>& commands, int rounds = 3) {
  std::vector<double> best(commands.size(), 1e18);
  for (int round = 0; round < rounds; ++round) {
    for (size_t which = 0; which < commands.size(); ++which) {
      if (std::system("sync") != 0) return std::vector<double>(commands.size(), -1);
      double t0 = Now();
      if (std::system(commands[which].c_str()) != 0) return std::vector<double>(commands.size(), -1);
      best[which] = std::min(best[which], Now() - t0);
    }
  }
  return best;
}

// The same for two commands.
inline void TimePair(const std::string& a, const std::string& b, double* ta, double* tb) {
  const std::vector<double> times = TimeAlternating({a, b});
  *ta = times[0];
  *tb = times[1];
}

}  // namespace tavo::bench
