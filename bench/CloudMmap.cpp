// One thread touching every page of a mapped test-cloud file in order,
// against cat reading the same file, both under preload (goal: throughput
// ratio at least 0.7). The pages load on demand, 512 KiB per fault after
// the first 32 chunks.
//   bench_CloudMmap [MiB (default 1024)] [folder (default $TMPDIR or /tmp)]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchCommands.h"

using tavo::bench::TimePair;

int main(int argc, char** argv) {
  long mib = 0;
  std::string dir;
  if (!tavo::bench::BenchSetup(argc, argv, &mib, &dir)) return 1;
  std::string under = tavo::bench::UnderPreload();
  std::string uri = "testLocal://?" + dir + "/source";
  if (!tavo::bench::WriteRandomFile(dir + "/source", mib)) return 1;
  const std::string touch =
      "python3 -c 'import mmap, sys\n"
      "f = open(sys.argv[1], \"rb\")\n"
      "m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
      "s = 0\n"
      "for i in range(0, len(m), 4096): s += m[i]\n' '" +
      uri + "'";
  double cat, mapped;
  TimePair(under + "cat '" + uri + "' > /dev/null", under + touch, &cat, &mapped);
  std::system(("rm -rf '" + dir + "'").c_str());
  if (cat < 0 || mapped < 0) {
    fprintf(stderr, "a command failed\n");
    return 1;
  }
  printf("%ld MiB on the test cloud: cat %.0f MiB/s, mapped pages touched in order %.0f MiB/s\n",
         mib, mib / cat, mib / mapped);
  printf("ratio mapped/cat %.2f (goal >= 0.7)\n", cat / mapped);
  return 0;
}
