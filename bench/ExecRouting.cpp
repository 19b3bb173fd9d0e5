// What deciding the route of an exec costs: a process under preload forks
// and execs /bin/true many times with the launcher known (TAVO_BINPATH
// set: each exec opens the program and reads its ELF headers to tell Go
// and static programs) and unknown (no header check). Prints the ratio
// (goal at most 1.10), from the fastest of five rounds of each.
//   bench_ExecRouting [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

// The driver's milliseconds for `runs` fork+exec of /bin/true.
double Driver(const TempDir& dir, bool launcherKnown, int runs) {
  // tavo-static lies beside preload.so in the build folder.
  std::string known = launcherKnown ? "TAVO_BINPATH='" + std::string(TAVO_BINARY_DIR) + "/bin' " : "";
  std::string command = known + "LD_PRELOAD='" + std::string(TAVO_BINARY_DIR) +
                        "/preload.so' TAVO_OPTIONS='+debugtest' " + FixturePath("exec_prog") +
                        " forkexec '" + dir.path() + "' 0 " + std::to_string(runs);
  int status = -1;
  std::string out = RunCommand(command, &status);
  return status == 0 ? std::atof(out.c_str()) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 500;
  TempDir dir;
  (void)Driver(dir, false, runs / 10);  // warm the page cache
  // Rounds taken in turn, and the fastest of each kind: a shared machine's
  // load only ever adds time.
  constexpr int kRounds = 5;
  double unknown = 1e300, known = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    unknown = std::min(unknown, Driver(dir, false, runs));
    known = std::min(known, Driver(dir, true, runs));
  }
  if (unknown <= 0 || known <= 0) {
    fprintf(stderr, "bench_ExecRouting: the driver failed\n");
    return 1;
  }
  printf("%-34s %12s\n", "fork+exec of /bin/true", "ms per run");
  printf("%-34s %12.3f\n", "launcher unknown", unknown / runs);
  printf("%-34s %12.3f\n", "launcher known", known / runs);
  printf("%-34s %12.3f\n", "ratio (goal at most 1.10)", known / unknown);
  return 0;
}
