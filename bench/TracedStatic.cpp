// Static programs under the tracer and through the pass-through mount, in
// one run, with the "tracestatic" intercept bit:
//  - md5sum of a local file by busybox, traced against untraced (goal at
//    most 1.10), and by a static Go program, traced with the intercept bit
//    alone and with "+tracestatic" (which also stops at futex and munmap);
//  - find and ls -lR of 10,000 local files by busybox: the time tracing
//    adds against the time `strace --seccomp-bpf -f -c` adds when it stops
//    at the same calls (goal at most 1.0), and each per stop;
//  - on the local-directory test cloud, cat of an object through the mount
//    (a program without the preload, as a traced one reads) against cat of
//    it under preload, the time from starting the mount to the first byte,
//    and passfs's peak RSS.
// Traced and untraced programs alike are started by bash under preload, as
// a user's shell starts them; only the option differs.
//   bench_TracedStatic [MiB (default 256)] [folder (default $TMPDIR or /tmp)]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchCommands.h"
#include "common/EnvMap.h"
#include "interpose/ptrace/DefaultHandlers.h"
#include "interpose/ptrace/FuseMount.h"
#include "interpose/ptrace/MountFolder.h"

using namespace tavo::bench;

namespace {

constexpr int kTreeFolders = 100;
constexpr int kTreeFilesEach = 100;
// One listing of the tree takes some tens of milliseconds: each timed
// command lists it this many times.
constexpr int kListings = 5;
const char kBusybox[] = "/bin/busybox";
const char kStrace[] = "/usr/bin/strace";
const char kIntercept[] = "tracestatic=intercept";
const char kInterceptDlang[] = "+tracestatic";

void SetVar(const char* name, const std::string& value) {
  setenv(name, value.c_str(), 1);
  (void)SetEnvIfLoaded(name, value.c_str(), 1);
}

// VmHWM of the passfs serving folder, in MB; -1 when none is found.
double PassfsPeakMegabytes(const std::string& folder) {
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  double peak = -1;
  while (dirent* entry = readdir(proc)) {
    const std::string base = std::string("/proc/") + entry->d_name;
    std::ifstream cmdline(base + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find("passfs") == std::string::npos || args.find(folder) == std::string::npos) continue;
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.compare(0, 6, "VmHWM:") == 0) peak = std::atof(line.c_str() + 6) / 1024.0;
    }
  }
  closedir(proc);
  return peak;
}

// The cat rows: through a mount this process starts against under preload.
bool MountRows(const std::string& dir, const std::string& object, const std::string& options,
               long mib) {
  SetVar("LD_PRELOAD", std::string(TAVO_BINARY_DIR) + "/preload.so");
  SetVar("TAVO_OPTIONS", "+debugtest " + options);
  SetMountAt(dir + "/mount_qk_U_<uid>/mount_P_<pid>", 1);
  const std::string folder = MountFolderPath();
  const std::string inMount = folder + "/tavo/testLocal/?" + object;

  const double t0 = Now();
  auto mount = std::make_shared<FuseMountLifetime>(folder);
  char byte = 0;
  int fd = mount->Mounted() ? open(inMount.c_str(), O_RDONLY) : -1;
  const bool first = fd >= 0 && read(fd, &byte, 1) == 1;
  const double startToByte = Now() - t0;
  if (fd >= 0) close(fd);
  // passfs has it; the programs timed here must not.
  unsetenv("LD_PRELOAD");
  UnsetEnvIfLoaded("LD_PRELOAD");
  if (!first) {
    std::fprintf(stderr, "bench_TracedStatic: no first byte through the mount at %s\n", folder.c_str());
    return false;
  }

  double underPreload = -1, throughMount = -1;
  TimePair(UnderPreloadOptions(options) + "cat 'testLocal://?" + object + "' > /dev/null",
           "cat '" + inMount + "' > /dev/null", &underPreload, &throughMount);
  const double peak = PassfsPeakMegabytes(folder);
  mount.reset();
  if (underPreload < 0 || throughMount < 0) {
    std::fprintf(stderr, "bench_TracedStatic: a cat failed\n");
    return false;
  }
  const double mb = mib * 1048576.0 / 1e6;
  std::printf("%-52s %9.1f MB/s\n", "cat under preload", mb / underPreload);
  std::printf("%-52s %9.1f MB/s\n", "cat through the mount (passfs under preload)", mb / throughMount);
  std::printf("%-52s %9.2f  (goal: at least 0.7)\n", "ratio mount / preload", underPreload / throughMount);
  std::printf("%-52s %9.3f s  (goal: under 1)\n", "mount start to first byte", startToByte);
  std::printf("%-52s %9.1f MB  (goal: at most 100)\n", "passfs peak RSS", peak);
  return true;
}

// The shell command that has bash under preload, with `options` added to
// the bench's, run `command` (which must not hold a single quote).
std::string FromBash(const std::string& options, const std::string& command) {
  return UnderPreloadOptions(options) + "bash -c '" + command + "'";
}

// The first word `command` prints; empty when it fails.
std::string FirstWordOf(const std::string& command) {
  FILE* out = popen(command.c_str(), "r");
  if (!out) return "";
  char text[256] = {};
  const bool read = std::fgets(text, sizeof text, out) != nullptr;
  if (pclose(out) != 0 || !read) return "";
  std::string word = text;
  return word.substr(0, word.find_first_of(" \n"));
}

// Whether `program` (an md5sum) traced with `trace` gives the sum of the
// object when it reads it by its cloud name: only the tracer's rewrite
// into the mount lets a static program open that name, so a sum shows
// that the timed runs are traced.
bool SumsTraced(const std::string& options, const char* trace, const std::string& program,
                const std::string& object, const std::string& sum) {
  const std::string got =
      FirstWordOf(FromBash(options + " " + trace, program + " \"testLocal://?" + object + "\""));
  if (got == sum) return true;
  std::fprintf(stderr, "bench_TracedStatic: %s under %s gave \"%s\" for the cloud name, not %s\n",
               program.c_str(), trace, got.c_str(), sum.c_str());
  return false;
}

void RatioRow(const std::string& what, double traced, double untraced, double goal) {
  const double ratio = traced / untraced;
  std::printf("%-52s %9.2f  (%.3f s against %.3f s; goal: at most %.2f, %s)\n", what.c_str(), ratio,
              traced, untraced, goal, ratio <= goal ? "met" : "missed");
}

// md5sum of the object by busybox and by the Go program, traced against
// untraced.
bool SumRows(const std::string& options, const std::string& object) {
  const std::string sum = FirstWordOf("md5sum '" + object + "'");
  const std::string busybox = std::string(kBusybox) + " md5sum";
  if (!SumsTraced(options, kIntercept, busybox, object, sum)) return false;
  const std::string local = " \"" + object + "\" >/dev/null";
  std::vector<double> times = TimeAlternating(
      {FromBash(options + " " + kIntercept, busybox + local), FromBash(options, busybox + local)});
  if (times[0] < 0) {
    std::fprintf(stderr, "bench_TracedStatic: a busybox md5sum failed\n");
    return false;
  }
  RatioRow("md5sum by busybox, traced / untraced", times[0], times[1], 1.10);

  const std::string go = TAVO_GOMD5SUM;
  if (go.empty()) {
    std::printf("%-52s (no Go in this build)\n", "md5sum by Go");
    return true;
  }
  if (!SumsTraced(options, kIntercept, go, object, sum) ||
      !SumsTraced(options, kInterceptDlang, go, object, sum)) {
    return false;
  }
  times = TimeAlternating({FromBash(options + " " + kIntercept, go + local),
                           FromBash(options + " " + kInterceptDlang, go + local),
                           FromBash(options, go + local)});
  if (times[0] < 0) {
    std::fprintf(stderr, "bench_TracedStatic: a Go md5sum failed\n");
    return false;
  }
  RatioRow(std::string("md5sum by Go, ") + kIntercept + " / untraced", times[0], times[2], 1.10);
  RatioRow(std::string("md5sum by Go, ") + kInterceptDlang + " / untraced", times[1], times[2], 1.10);
  return true;
}

// kTreeFolders folders of kTreeFilesEach empty files each under `tree`.
bool MakeTree(const std::string& tree) {
  if (mkdir(tree.c_str(), 0700) != 0) return false;
  for (int folder = 0; folder < kTreeFolders; ++folder) {
    const std::string name = tree + "/d" + std::to_string(folder);
    if (mkdir(name.c_str(), 0700) != 0) return false;
    for (int file = 0; file < kTreeFilesEach; ++file) {
      int fd = open((name + "/f" + std::to_string(file)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) return false;
      close(fd);
    }
  }
  return true;
}

// strace's -e trace= list of the calls the tracer stops at; a number the
// installed strace does not know ("?") is left out rather than refused.
std::string StraceCallList() {
  std::string list;
  for (int number : DefaultSysCallNumbers(false)) {
    list += (list.empty() ? "?" : ",?") + std::to_string(number);
  }
  return list;
}

// The calls strace -c counted: its "total" line's calls column; -1 when
// there is none.
long StracedCalls(const std::string& countFile) {
  std::ifstream in(countFile);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.size() >= 5 && fields.back() == "total") return std::atol(fields[3].c_str());
  }
  return -1;
}

std::string Repeated(const std::string& command) {
  return "for i in $(seq " + std::to_string(kListings) + "); do " + command + " >/dev/null; done";
}

// The time tracing adds to `listing` (a busybox command line) against the
// time strace adds stopping at the same calls, each per stop: strace
// starts from bash as the bench's preload does, without the preload.
bool ListingRow(const std::string& what, const std::string& listing, const std::string& options,
                const std::string& countFile) {
  const std::string straced = std::string(kStrace) + " --seccomp-bpf -f -c -o " + countFile +
                              " -e \"trace=" + StraceCallList() + "\" " + listing;
  const std::vector<double> times =
      TimeAlternating({"bash -c '" + Repeated(listing) + "'", "bash -c '" + Repeated(straced) + "'",
                       FromBash(options, Repeated(listing)),
                       FromBash(options + " " + kIntercept, Repeated(listing))});
  const long calls = StracedCalls(countFile);
  if (times[0] < 0 || calls <= 0) {
    std::fprintf(stderr, "bench_TracedStatic: %s failed\n", what.c_str());
    return false;
  }
  const double stops = static_cast<double>(calls) * kListings;
  const double byStrace = times[1] - times[0], byTracer = times[3] - times[2];
  const double ratio = byTracer / byStrace;
  std::printf("%-52s %9.2f  (goal: at most 1.0, %s)\n", (what + ", added: traced / strace").c_str(),
              ratio, ratio <= 1.0 ? "met" : "missed");
  std::printf("%-52s %9.1f us  (%.3f s against %.3f s untraced)\n",
              (what + ", traced, per stop").c_str(), byTracer / stops * 1e6, times[3], times[2]);
  std::printf("%-52s %9.1f us  (%.3f s against %.3f s; %ld stops a run)\n",
              (what + ", strace, per stop").c_str(), byStrace / stops * 1e6, times[1], times[0], calls);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 0;
  std::string dir;
  if (!BenchSetup(argc > 1 ? argc : 1, argv, &mib, &dir)) return 1;
  if (argc <= 1) mib = 256;
  const std::string object = dir + "/object";
  const std::string tree = dir + "/tree";
  if (!WriteRandomFile(object, mib)) return 1;
  if (!MakeTree(tree)) {
    std::fprintf(stderr, "bench_TracedStatic: could not make the tree %s\n", tree.c_str());
    return 1;
  }
  const std::string cache = dir + "/cache";
  (void)mkdir(cache.c_str(), 0700);
  const std::string options = "cachehome=" + cache + "/";
  // The installation root where the mount's server is found.
  SetVar("TAVO_BINPATH", std::string(TAVO_BINARY_DIR) + "/bin");

  bool ran = MountRows(dir, object, options, mib);
  // A traced launch mounts under a folder of its own below the bench's.
  const std::string traced = options + " staticpath=" + dir + "/+";
  ran = ran && SumRows(traced, object);
  ran = ran && ListingRow("busybox find of 10,000 files", std::string(kBusybox) + " find " + tree,
                          traced, dir + "/strace-find");
  ran = ran && ListingRow("busybox ls -lR of 10,000 files", std::string(kBusybox) + " ls -lR " + tree,
                          traced, dir + "/strace-ls");
  (void)std::system(("rm -rf --one-file-system '" + dir + "'").c_str());
  return ran ? 0 : 1;
}
