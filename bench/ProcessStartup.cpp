// What preload costs processes that touch no cloud path, measured with and
// without it in the same run: /bin/true started many times (the added cost
// per process; goal below 0.3 ms), and as ratios `ls -1` of a local folder of
// 1,000 files, a shell loop that runs 1,000 short programs, and the
// pass-through call loops of bench_PassThroughCall (goal: each at most 1.10).
//   bench_ProcessStartup [starts]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ProgramTiming.h"

extern char** environ;

namespace {

using tavo::bench::NowMs;

// Runs argv to completion with its output discarded, `times` times, with or
// without preload; the milliseconds it took, or a negative value when a run
// failed.
double TimeRuns(const std::vector<std::string>& args, int times, const char* preload) {
  if (preload)
    setenv("LD_PRELOAD", preload, 1);
  else
    unsetenv("LD_PRELOAD");
  double start = NowMs();
  bool ok = true;
  for (int i = 0; i < times && ok; ++i) ok = tavo::bench::RunQuietly(args);
  double elapsed = NowMs() - start;
  unsetenv("LD_PRELOAD");
  return ok ? elapsed : -1;
}

struct Timing {
  double plain;
  double preloaded;
};

bool Compare(const std::vector<std::string>& args, int times, const std::string& preload, Timing* t) {
  t->plain = TimeRuns(args, times, nullptr);
  t->preloaded = TimeRuns(args, times, preload.c_str());
  return t->plain > 0 && t->preloaded > 0;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = argc > 1 ? atoi(argv[1]) : 1000;
  std::string preload = std::string(TAVO_BINARY_DIR) + "/preload.so";
  char folder[] = "/tmp/tavo-bench-ls-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  for (int i = 0; i < 1000; ++i) {
    std::string name = std::string(folder) + "/file" + std::to_string(i);
    int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) close(fd);
  }
  Timing trueRuns, lsRuns, shellLoop;
  bool ok = Compare({"/bin/true"}, starts, preload, &trueRuns) &&
            Compare({"/bin/ls", "-1", folder}, 100, preload, &lsRuns) &&
            Compare({"/bin/sh", "-c", "i=0; while [ $i -lt 1000 ]; do /bin/true; i=$((i+1)); done"}, 1,
                    preload, &shellLoop);
  std::system(("rm -rf --one-file-system '" + std::string(folder) + "'").c_str());
  if (!ok) {
    fprintf(stderr, "bench_ProcessStartup: a measured program failed\n");
    return 1;
  }
  printf("%-22s %12s %12s %10s\n", "/bin/true", "plain ms", "preload ms", "added ms");
  printf("%-22s %12.3f %12.3f %10.3f\n", "per process", trueRuns.plain / starts,
         trueRuns.preloaded / starts, (trueRuns.preloaded - trueRuns.plain) / starts);
  printf("\n%-22s %12s %12s %10s\n", "workload", "plain ms", "preload ms", "ratio");
  printf("%-22s %12.1f %12.1f %10.3f\n", "ls -1, 1,000 files", lsRuns.plain / 100,
         lsRuns.preloaded / 100, lsRuns.preloaded / lsRuns.plain);
  printf("%-22s %12.1f %12.1f %10.3f\n", "shell, 1,000 programs", shellLoop.plain, shellLoop.preloaded,
         shellLoop.preloaded / shellLoop.plain);
  // The call loops are bench_PassThroughCall's own; its table follows.
  printf("\n");
  fflush(stdout);
  std::string passThrough = std::string(TAVO_BINARY_DIR) + "/bench/bench_PassThroughCall";
  return std::system(passThrough.c_str()) == 0 ? 0 : 1;
}
