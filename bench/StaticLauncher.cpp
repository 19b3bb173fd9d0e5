// What tavo-static costs a static program's local-file work: static glibc,
// musl and Go programs write 2,000 files of 4 KiB in a local folder, stat,
// read, list and delete them, and copy 256 MiB in 64 KiB blocks, natively
// and under tavo-static with a warm code-patch database (each system-call
// site patched once, then jumping to its stub). Goal: each ratio at most
// 1.10. Also prints the cold run (empty database) and the start-up of a
// trivial program, natively and under the launcher.
//   bench_StaticLauncher [rounds]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ProgramTiming.h"

namespace {

using tavo::bench::NowMs;

// One run: milliseconds, or -1 when it failed.
double TimeRun(const std::vector<std::string>& args) {
  double start = NowMs();
  bool ok = tavo::bench::RunQuietly(args);
  return ok ? NowMs() - start : -1;
}

// The best of rounds runs (the least disturbed by the machine's other work).
double BestOf(const std::vector<std::string>& args, int rounds) {
  double best = -1;
  for (int i = 0; i < rounds; ++i) {
    double t = TimeRun(args);
    if (t < 0) return -1;
    best = best < 0 ? t : std::min(best, t);
  }
  return best;
}

std::vector<std::string> UnderLauncher(const std::vector<std::string>& args) {
  std::vector<std::string> out = {std::string(TAVO_BINARY_DIR) + "/tavo-static", args[0], "p"};
  out.insert(out.end(), args.begin() + 1, args.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 3;
  char cache[] = "/tmp/tavo-bench-static-cache-XXXXXX";
  char folder[] = "/tmp/tavo-bench-static-XXXXXX";
  if (!mkdtemp(cache) || !mkdtemp(folder)) return 1;
  setenv("XDG_CACHE_HOME", cache, 1);
  unsetenv("TAVO_UDISP");
  unsetenv("TAVO_SECCOMP");
  bool ok = true;
  const char* kinds[] = {"glibc", "musl", "go"};
  printf("%-6s %10s %10s %10s %8s %12s %12s\n", "kind", "native ms", "cold ms", "warm ms", "ratio",
         "start native", "start tavo");
  for (const char* kind : kinds) {
    std::string program = std::string(TAVO_WORKLOAD_DIR) + "/static_workload_" + kind;
    if (access(program.c_str(), X_OK) != 0) {
      printf("%-6s (not built)\n", kind);
      continue;
    }
    const std::vector<std::string> work = {program, folder};
    double native = BestOf(work, rounds);
    double cold = TimeRun(UnderLauncher(work));
    double warm = BestOf(UnderLauncher(work), rounds);
    double startNative = BestOf({program}, rounds * 10);
    double startLauncher = BestOf(UnderLauncher({program}), rounds * 10);
    if (native < 0 || cold < 0 || warm < 0 || startNative < 0 || startLauncher < 0) {
      printf("%-6s failed\n", kind);
      ok = false;
      continue;
    }
    double ratio = warm / native;
    printf("%-6s %10.1f %10.1f %10.1f %8.3f %12.2f %12.2f%s\n", kind, native, cold, warm, ratio,
           startNative, startLauncher, ratio <= 1.10 ? "" : "  (goal 1.10 missed)");
  }
  std::string cleanup = std::string("rm -rf --one-file-system ") + cache + " " + folder;
  if (system(cleanup.c_str()) != 0) ok = false;
  return ok ? 0 : 1;
}
