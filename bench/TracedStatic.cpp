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
//    and passfs's peak RSS. The object is a local file that the page cache
//    holds: cat under preload copies it once, while through the mount the
//    reading program's kernel also fills and later drops pages of its own;
//  - the same cat of an s3:// object on a RADOS gateway started for the
//    run, both legs cold: each round has a cache folder of its own, and
//    the mount's leg a mount of its own (goal: at least 0.7), and passfs's
//    peak RSS there, where the preload holds what it reads ahead.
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
#include "bench/BenchSupport.h"
#include "common/EnvMap.h"
#include "interpose/ptrace/DefaultHandlers.h"
#include "interpose/ptrace/FuseMount.h"
#include "interpose/ptrace/MountFolder.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3Servers.h"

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

// Seconds each shell command takes, best of three rounds in which they
// alternate, as TimeAlternating times them; but a leg that fails is -1 and
// is not run again while the others are still timed. An empty command is
// a leg already known to have failed.
std::vector<double> TimeLegs(const std::vector<std::string>& commands) {
  std::vector<double> best(commands.size(), 1e18);
  for (size_t which = 0; which < commands.size(); ++which) {
    if (commands[which].empty()) best[which] = -1;
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t which = 0; which < commands.size(); ++which) {
      if (best[which] < 0) continue;
      (void)std::system("sync");
      const double t0 = Now();
      const bool ran = std::system(commands[which].c_str()) == 0;
      best[which] = ran ? std::min(best[which], Now() - t0) : -1;
    }
  }
  return best;
}

void FailedRow(const std::string& what, const char* why) {
  std::printf("%-52s failed (%s)\n", what.c_str(), why);
}

const char* MetOrMissed(bool met) { return met ? "met" : "missed"; }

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
    FailedRow("mount start to first byte", "no first byte through the mount");
    FailedRow("ratio mount / preload", "no mount");
    return false;
  }
  std::printf("%-52s %9.3f s  (goal: under 1, %s)\n", "mount start to first byte", startToByte,
              MetOrMissed(startToByte < 1));

  const std::vector<double> times =
      TimeLegs({UnderPreloadOptions(options) + "cat 'testLocal://?" + object + "' > /dev/null",
                "cat '" + inMount + "' > /dev/null"});
  const double underPreload = times[0], throughMount = times[1];
  const double peak = PassfsPeakMegabytes(folder);
  mount.reset();
  const double mb = mib * 1048576.0 / 1e6;
  if (underPreload < 0) {
    FailedRow("cat under preload", "it ended with an error");
  } else {
    std::printf("%-52s %9.1f MB/s\n", "cat under preload", mb / underPreload);
  }
  if (throughMount < 0) {
    FailedRow("cat through the mount", "it ended with an error");
  } else {
    std::printf("%-52s %9.1f MB/s\n", "cat through the mount (passfs under preload)", mb / throughMount);
  }
  if (underPreload < 0 || throughMount < 0) {
    FailedRow("ratio mount / preload", "a cat failed");
  } else {
    // The goal is the s3:// row's: a file the page cache already holds
    // measures only the reading program's own kernel work (see above).
    const double ratio = underPreload / throughMount;
    std::printf("%-52s %9.2f  (no goal: the s3:// row below has it)\n", "ratio mount / preload", ratio);
  }
  if (peak < 0) {
    FailedRow("passfs peak RSS", "no passfs found");
  } else {
    std::printf("%-52s %9.1f MB  (goal: at most 100, %s)\n", "passfs peak RSS", peak,
                MetOrMissed(peak <= 100));
  }
  return underPreload >= 0 && throughMount >= 0 && peak >= 0;
}

// The cat rows on the gateway: an s3:// object read cold under preload
// against read cold through a mount started for the round, alternating as
// TimeLegs does, best of three each.
bool GatewayMountRows(const std::string& dir, const std::string& object, long mib) {
  const char* const row = "ratio mount / preload, s3:// on the gateway, cold";
  auto gateway = StartGateway("bench_TracedStatic");
  if (!gateway) {
    FailedRow(row, "no gateway");
    return false;
  }
  tavo::test::RadosGateway& rgw = *gateway;
  tavo::s3::S3ProtocolClient client(rgw.ClientConfig());
  const std::string bucket = tavo::test::UniqueBucketName("traced");
  if (!client.CreateBucket(bucket).ok()) {
    FailedRow(row, "no bucket");
    return false;
  }
  tavo::test::CredentialStoreFixture store;
  tavo::bench::PairWithTestKeys(store, bucket, rgw.endpoint());
  SetVar("TAVO_CREDENTIALS", store.StoreFolder());
  // A cache folder of its own for each run: no run finds what another
  // fetched.
  int caches = 0;
  auto freshCache = [&] {
    const std::string cache = dir + "/gateway-cache-" + std::to_string(caches++);
    (void)mkdir(cache.c_str(), 0700);
    SetVar("XDG_CACHE_HOME", cache);
    return "cachehome=" + cache + "/";
  };
  const std::string uri = "s3://" + bucket + "/object";
  const std::string copy = UnderPreloadOptions(freshCache()) + "cp '" + object + "' '" + uri + "'";
  if (std::system(copy.c_str()) != 0) {
    FailedRow(row, "the object could not be copied to the gateway");
    return false;
  }

  SetMountAt(dir + "/mount_qk_U_<uid>/mount_P_<pid>", 1);
  const std::string folder = MountFolderPath();
  double underPreload = 1e18, throughMount = 1e18, peak = -1;
  for (int round = 0; round < 3 && underPreload > 0 && throughMount > 0; ++round) {
    (void)std::system("sync");
    double t0 = Now();
    const std::string preloaded = UnderPreloadOptions(freshCache()) + "cat '" + uri + "' > /dev/null";
    underPreload = std::system(preloaded.c_str()) == 0 ? std::min(underPreload, Now() - t0) : -1;

    // passfs takes the preload and the cache folder from this process's
    // environment; the timed cat, a program without the preload, must not.
    SetVar("LD_PRELOAD", std::string(TAVO_BINARY_DIR) + "/preload.so");
    SetVar("TAVO_OPTIONS", "+debugtest " + freshCache());
    auto mount = std::make_shared<FuseMountLifetime>(folder);
    unsetenv("LD_PRELOAD");
    UnsetEnvIfLoaded("LD_PRELOAD");
    if (!mount->Mounted()) {
      throughMount = -1;
      break;
    }
    (void)std::system("sync");
    t0 = Now();
    const std::string inMount = "cat '" + folder + "/tavo/s3/" + bucket + "/object' > /dev/null";
    throughMount = std::system(inMount.c_str()) == 0 ? std::min(throughMount, Now() - t0) : -1;
    peak = std::max(peak, PassfsPeakMegabytes(folder));
  }
  unsetenv("TAVO_CREDENTIALS");
  UnsetEnvIfLoaded("TAVO_CREDENTIALS");
  unsetenv("XDG_CACHE_HOME");
  UnsetEnvIfLoaded("XDG_CACHE_HOME");
  if (underPreload < 0 || throughMount < 0) {
    FailedRow(row, underPreload < 0 ? "cat under preload failed" : "cat through the mount failed");
    return false;
  }
  const double mb = mib * 1048576.0 / 1e6;
  std::printf("%-52s %9.1f MB/s\n", "cat of s3:// on the gateway under preload, cold", mb / underPreload);
  std::printf("%-52s %9.1f MB/s\n", "cat of s3:// on the gateway through the mount, cold",
              mb / throughMount);
  const double ratio = underPreload / throughMount;
  std::printf("%-52s %9.2f  (goal: at least 0.7, %s)\n", row, ratio, MetOrMissed(ratio >= 0.7));
  if (peak < 0) {
    FailedRow("passfs peak RSS, s3:// on the gateway", "no passfs found");
    return false;
  }
  std::printf("%-52s %9.1f MB  (goal: at most 100, %s)\n", "passfs peak RSS, s3:// on the gateway", peak,
              MetOrMissed(peak <= 100));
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

// The ratio of two legs' times; a failed leg gives no ratio. False when
// one failed.
bool RatioRow(const std::string& what, double traced, double untraced, double goal) {
  if (traced < 0 || untraced < 0) {
    FailedRow(what, traced < 0 ? "the traced leg failed" : "the untraced leg failed");
    return false;
  }
  const double ratio = traced / untraced;
  std::printf("%-52s %9.2f  (%.3f s against %.3f s; goal: at most %.2f, %s)\n", what.c_str(), ratio,
              traced, untraced, goal, MetOrMissed(ratio <= goal));
  return true;
}

// md5sum of the object by busybox and by the Go program, traced against
// untraced. A traced leg whose program did not sum the object by its
// cloud name is not timed: it would not show that it ran traced.
bool SumRows(const std::string& options, const std::string& object) {
  const std::string sum = FirstWordOf("md5sum '" + object + "'");
  const std::string local = " \"" + object + "\" >/dev/null";
  auto leg = [&](const char* trace, const std::string& program) {
    return trace && !SumsTraced(options, trace, program, object, sum)
               ? std::string()
               : FromBash(trace ? options + " " + trace : options, program + local);
  };
  const std::string busybox = std::string(kBusybox) + " md5sum";
  std::vector<double> times = TimeLegs({leg(kIntercept, busybox), leg(nullptr, busybox)});
  bool ran = RatioRow("md5sum by busybox, traced / untraced", times[0], times[1], 1.10);

  const std::string go = TAVO_GOMD5SUM;
  if (go.empty()) {
    std::printf("%-52s (no Go in this build)\n", "md5sum by Go");
    return ran;
  }
  times = TimeLegs({leg(kIntercept, go), leg(kInterceptDlang, go), leg(nullptr, go)});
  ran = RatioRow(std::string("md5sum by Go, ") + kIntercept + " / untraced", times[0], times[2], 1.10) &&
        ran;
  ran = RatioRow(std::string("md5sum by Go, ") + kInterceptDlang + " / untraced", times[1], times[2],
                 1.10) &&
        ran;
  return ran;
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
      TimeLegs({"bash -c '" + Repeated(listing) + "'", "bash -c '" + Repeated(straced) + "'",
                FromBash(options, Repeated(listing)),
                FromBash(options + " " + kIntercept, Repeated(listing))});
  const long calls = StracedCalls(countFile);
  const bool byStraceRan = times[0] >= 0 && times[1] >= 0 && calls > 0;
  const bool byTracerRan = times[2] >= 0 && times[3] >= 0;
  const std::string ratioRow = what + ", added: traced / strace";
  const std::string tracedRow = what + ", traced, per stop";
  const std::string stracedRow = what + ", strace, per stop";
  if (!byStraceRan) {
    FailedRow(ratioRow, "the strace leg failed");
    FailedRow(tracedRow, "no count of stops without strace");
    FailedRow(stracedRow, "the strace leg failed");
    return false;
  }
  const double stops = static_cast<double>(calls) * kListings;
  const double byStrace = times[1] - times[0];
  const double byTracer = times[3] - times[2];
  if (byTracerRan) {
    const double ratio = byTracer / byStrace;
    std::printf("%-52s %9.2f  (goal: at most 1.0, %s)\n", ratioRow.c_str(), ratio,
                MetOrMissed(ratio <= 1.0));
    std::printf("%-52s %9.1f us  (%.3f s against %.3f s untraced)\n", tracedRow.c_str(),
                byTracer / stops * 1e6, times[3], times[2]);
  } else {
    FailedRow(ratioRow, "the traced leg failed");
    FailedRow(tracedRow, "the traced leg failed");
  }
  std::printf("%-52s %9.1f us  (%.3f s against %.3f s; %ld stops a run)\n", stracedRow.c_str(),
              byStrace / stops * 1e6, times[1], times[0], calls);
  return byTracerRan;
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

  // Each group of rows runs whether or not another failed.
  bool ran = MountRows(dir, object, options, mib);
  ran = GatewayMountRows(dir, object, mib) && ran;
  // A traced launch mounts under a folder of its own below the bench's.
  const std::string traced = options + " staticpath=" + dir + "/+";
  ran = SumRows(traced, object) && ran;
  ran = ListingRow("busybox find of 10,000 files", std::string(kBusybox) + " find " + tree,
                   traced, dir + "/strace-find") &&
        ran;
  ran = ListingRow("busybox ls -lR of 10,000 files", std::string(kBusybox) + " ls -lR " + tree,
                   traced, dir + "/strace-ls") &&
        ran;
  (void)std::system(("rm -rf --one-file-system '" + dir + "'").c_str());
  return ran ? 0 : 1;
}
