// What carrying cloud descriptors across exec costs: a process under
// preload forks and execs /bin/true many times with 20 test-cloud files
// open and with none (each exec exports every open cloud descriptor to the
// shared store, and the child's image adopts nothing it does not use).
// Prints the ratio (goal at most 1.5) and the microseconds per exported
// descriptor.
//   bench_ExecInherit [runs]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

// The driver's milliseconds for `runs` fork+exec with `open` files open.
double Driver(const TempDir& dir, int open, int runs) {
  std::string command = "LD_PRELOAD='" + std::string(TAVO_BINARY_DIR) +
                        "/preload.so' TAVO_OPTIONS='+debugtest' " + FixturePath("exec_prog") +
                        " forkexec '" + dir.path() + "' " + std::to_string(open) + " " +
                        std::to_string(runs);
  int status = -1;
  std::string out = RunCommand(command, &status);
  return status == 0 ? std::atof(out.c_str()) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  constexpr int kOpen = 20;
  TempDir dir;
  for (int i = 0; i < kOpen; ++i) WriteFileText(dir / ("f" + std::to_string(i)), "contents\n");
  double none = Driver(dir, 0, runs);
  double some = Driver(dir, kOpen, runs);
  if (none <= 0 || some <= 0) {
    fprintf(stderr, "bench_ExecInherit: the driver failed\n");
    return 1;
  }
  printf("%-34s %12s\n", "fork+exec of /bin/true", "ms per run");
  printf("%-34s %12.3f\n", "no cloud descriptors", none / runs);
  printf("%-34s %12.3f\n", "20 cloud descriptors", some / runs);
  printf("%-34s %12.3f\n", "ratio (goal at most 1.5)", some / none);
  printf("%-34s %12.1f\n", "us per exported descriptor", (some - none) * 1000 / runs / kOpen);
  return 0;
}
