// Copies on the local-directory test cloud through preload. cp of a whole
// object within the test cloud is copied by the back end itself, so it is
// timed against that copy made directly (goal: ratio at most 1.25); cp of
// the object to a local file goes through the buffered copy, timed against
// cp between two local files (goal: throughput ratio at least 0.8).
//   bench_CloudCopy [MiB (default 1024)] [folder (default $TMPDIR or /tmp)]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchCommands.h"
#include "clientfs/TestLocalClientFS.h"

using tavo::bench::Now;
using tavo::bench::TimePair;

int main(int argc, char** argv) {
  long mib = 0;
  std::string dir;
  if (!tavo::bench::BenchSetup(argc, argv, &mib, &dir)) return 1;
  std::string under = tavo::bench::UnderPreload();
  std::string source = dir + "/source";
  auto uri = [&](const std::string& name) { return "testLocal://?" + dir + "/" + name; };
  if (!tavo::bench::WriteRandomFile(source, mib)) return 1;

  // The back end's own copy, made directly, best of three.
  TestWrapLocalClientFS store;
  double direct = 1e18;
  for (int round = 0; round < 3; ++round) {
    if (std::system("sync") != 0) return 1;
    double t0 = Now();
    if (store.copyFile(uri("source"), uri("direct"), -2) != 0) {
      perror("copyFile");
      return 1;
    }
    direct = std::min(direct, Now() - t0);
  }
  // Each cp makes a new file: the targets of the last round go first
  // (not timed apart; a removal costs next to nothing).
  auto fresh = [&](const std::string& name) { return "rm -f " + dir + "/" + name + " && "; };
  double serverCp, unused;
  TimePair(fresh("copied") + under + "cp '" + uri("source") + "' '" + uri("copied") + "'", "true",
           &serverCp, &unused);

  double localCp, bufferedCp;
  TimePair(fresh("local") + "cp " + source + " " + dir + "/local",
           fresh("fromcloud") + under + "cp '" + uri("source") + "' " + dir + "/fromcloud",
           &localCp, &bufferedCp);
  std::system(("rm -rf --one-file-system '" + dir + "'").c_str());
  if (serverCp < 0 || localCp < 0 || bufferedCp < 0) {
    fprintf(stderr, "a command failed\n");
    return 1;
  }
  auto rate = [&](double s) { return mib / s; };
  printf("copy within the test cloud (cp): back end's own copy %.0f MiB/s, cp %.0f MiB/s, "
         "time ratio %.2f (goal <= 1.25)\n",
         rate(direct), rate(serverCp), serverCp / direct);
  printf("buffered copy to a local file (cp): local cp %.0f MiB/s, cp from the test cloud "
         "%.0f MiB/s, ratio %.2f (goal >= 0.8)\n",
         rate(localCp), rate(bufferedCp), localCp / bufferedCp);
  return 0;
}
