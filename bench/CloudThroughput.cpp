// Read and write throughput on the local-directory test cloud through
// preload, against the same programs on the local folder directly: dd
// writes a file, cat reads it back, and the ratios cloud/local are printed
// (goal: at least 0.8 each way).
//   bench_CloudThroughput [MiB (default 1024)] [folder (default $TMPDIR or /tmp)]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchCommands.h"

int main(int argc, char** argv) {
  long mib = 0;
  std::string dir;
  if (!tavo::bench::BenchSetup(argc, argv, &mib, &dir)) return 1;
  std::string under = tavo::bench::UnderPreload();
  std::string local = dir + "/local";
  std::string cloud = "'testLocal://?" + dir + "/cloud'";
  std::string count = " bs=1M count=" + std::to_string(mib);

  double writeLocal, writeCloud, readLocal, readCloud;
  tavo::bench::TimePair("dd status=none if=/dev/zero of=" + local + count,
           under + "dd status=none if=/dev/zero of=" + cloud + count, &writeLocal, &writeCloud);
  tavo::bench::TimePair("cat " + local + " > /dev/null", under + "cat " + cloud + " > /dev/null", &readLocal,
           &readCloud);
  std::system(("rm -rf --one-file-system '" + dir + "'").c_str());
  if (writeLocal < 0 || writeCloud < 0 || readLocal < 0 || readCloud < 0) {
    fprintf(stderr, "a command failed\n");
    return 1;
  }
  auto rate = [&](double s) { return mib / s; };
  printf("write (dd): local %.0f MiB/s, test cloud %.0f MiB/s, ratio %.2f\n", rate(writeLocal),
         rate(writeCloud), writeLocal / writeCloud);
  printf("read (cat): local %.0f MiB/s, test cloud %.0f MiB/s, ratio %.2f\n", rate(readLocal),
         rate(readCloud), readLocal / readCloud);
  return 0;
}
