// Cost of a call through preload while interception is off: the same loops
// of open/read/close and stat on a local file, run in a child process with
// and without preload loaded, and the ratio of the two (goal: below 1.1).
//   bench_PassThroughCall [iterations]
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/MeasuringChild.h"

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Child side: nanoseconds per iteration of each loop, best of five rounds.
int Measure(const char* file, long iterations) {
  double openReadClose = 1e18, statCall = 1e18;
  char buf[256];
  for (int round = 0; round < 5; ++round) {
    double t0 = Now();
    for (long i = 0; i < iterations; ++i) {
      int fd = open(file, O_RDONLY);
      if (read(fd, buf, sizeof buf) < 0) return 1;
      close(fd);
    }
    double t1 = Now();
    struct stat st;
    for (long i = 0; i < iterations; ++i)
      if (stat(file, &st) != 0) return 1;
    double t2 = Now();
    openReadClose = std::min(openReadClose, (t1 - t0) / iterations);
    statCall = std::min(statCall, (t2 - t1) / iterations);
  }
  printf("%f %f\n", openReadClose, statCall);
  return 0;
}

bool RunChild(const char* file, const char* iterations, const char* preload,
              double* openReadClose, double* statCall) {
  std::string out = RunMeasuringChild({"--child", file, iterations}, preload);
  return sscanf(out.c_str(), "%lf %lf", openReadClose, statCall) == 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--child") == 0) return Measure(argv[2], atol(argv[3]));
  const char* iterations = argc > 1 ? argv[1] : "100000";
  std::string preload = std::string(TAVO_BINARY_DIR) + "/preload.so";
  char file[] = "/tmp/tavo-bench-XXXXXX";
  int fd = mkstemp(file);
  if (fd < 0 || write(fd, "some bytes of a local file\n", 27) != 27) return 1;
  close(fd);
  double plainOrc, plainStat, preOrc, preStat;
  bool ok = RunChild(file, iterations, nullptr, &plainOrc, &plainStat) &&
            RunChild(file, iterations, preload.c_str(), &preOrc, &preStat);
  unlink(file);
  if (!ok) {
    fprintf(stderr, "bench_PassThroughCall: a measuring child failed\n");
    return 1;
  }
  printf("%-16s %12s %12s %8s\n", "call", "plain ns", "preload ns", "ratio");
  printf("%-16s %12.1f %12.1f %8.3f\n", "open/read/close", plainOrc, preOrc, preOrc / plainOrc);
  printf("%-16s %12.1f %12.1f %8.3f\n", "stat", plainStat, preStat, preStat / plainStat);
  return 0;
}
