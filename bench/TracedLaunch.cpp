// What tracing static programs costs the programs an intercepted shell
// starts, in one run: 1,000 fork+exec of /bin/true under preload with the
// "tracestatic" intercept bit against without it (goal <= 1.5x), and 1,000
// `busybox true` run traced against untraced (goal <= 3x).
//   bench_TracedLaunch [starts]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchCommands.h"

using namespace tavo::bench;

namespace {

std::string Loop(const std::string& options, const std::string& program, long starts) {
  return "LD_PRELOAD='" + std::string(TAVO_BINARY_DIR) + "/preload.so' TAVO_OPTIONS='+debugtest " +
         options + "' bash -c 'for i in $(seq " + std::to_string(starts) + "); do " + program +
         "; done' >/dev/null";
}

void Report(const char* what, const std::string& on, const std::string& off, double goal) {
  double tOn = 0, tOff = 0;
  TimePair(on, off, &tOn, &tOff);
  if (tOn < 0 || tOff < 0) {
    printf("%s: a run failed\n", what);
    return;
  }
  double ratio = tOn / tOff;
  printf("%s: %.3f s against %.3f s, ratio %.2f (goal <= %.1f: %s)\n", what, tOn, tOff, ratio,
         goal, ratio <= goal ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  long starts = argc > 1 ? std::atol(argv[1]) : 1000;
  Report("fork+exec of /bin/true, intercept on against off",
         Loop("tracestatic=intercept", "/bin/true", starts), Loop("", "/bin/true", starts), 1.5);
  Report("busybox true, traced against untraced",
         Loop("tracestatic=intercept", "/bin/busybox true", starts),
         Loop("", "/bin/busybox true", starts), 3.0);
  return 0;
}
