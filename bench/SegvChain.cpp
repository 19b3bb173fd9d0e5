// Faults per second served by a program's own SIGSEGV handler (the
// garbage collector's write barrier: the handler opens the page and
// returns), in a child process with and without preload loaded, and the
// ratio of the two (goal: 0.9 or above).
//   bench_SegvChain [faults]
#include <signal.h>
#include <sys/mman.h>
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

char* g_page;
long g_pageSize;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void OpenPage(int, siginfo_t*, void*) { mprotect(g_page, g_pageSize, PROT_READ | PROT_WRITE); }

// Child side: faults per second, best of five rounds.
int Measure(long faults) {
  g_pageSize = sysconf(_SC_PAGESIZE);
  g_page = static_cast<char*>(
      mmap(nullptr, g_pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (g_page == MAP_FAILED) return 1;
  struct sigaction sa = {};
  sa.sa_sigaction = OpenPage;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGSEGV, &sa, nullptr) != 0) return 1;
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    double t0 = Now();
    for (long i = 0; i < faults; ++i) {
      mprotect(g_page, g_pageSize, PROT_NONE);
      *static_cast<volatile char*>(g_page) = 1;
    }
    best = std::max(best, faults / (Now() - t0));
  }
  printf("%f\n", best);
  return 0;
}

bool RunChild(const char* faults, const char* preload, double* rate) {
  std::string out = RunMeasuringChild({"--child", faults}, preload);
  return sscanf(out.c_str(), "%lf", rate) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--child") == 0) return Measure(atol(argv[2]));
  const char* faults = argc > 1 ? argv[1] : "200000";
  std::string preload = std::string(TAVO_BINARY_DIR) + "/preload.so";
  double plain = 0, preloaded = 0;
  if (!RunChild(faults, nullptr, &plain) || !RunChild(faults, preload.c_str(), &preloaded)) {
    fprintf(stderr, "bench_SegvChain: a measuring child failed\n");
    return 1;
  }
  printf("%-24s %14s %14s %8s\n", "handler", "plain /s", "preload /s", "ratio");
  printf("%-24s %14.0f %14.0f %8.3f\n", "mprotect and return", plain, preloaded, preloaded / plain);
  return 0;
}
