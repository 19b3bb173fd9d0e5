// The pass-through mount that traced static programs read the cloud
// through, on the local-directory test cloud: cat of an object through
// the mount (a program without the preload, as a traced one reads) against
// cat of it under preload, the time from starting the mount to the first
// byte, and passfs's peak RSS. The traced rows (md5sum traced/untraced,
// find and ls -lR against strace, the Go row) wait for the tracer's event
// loop.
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

#include "bench/BenchCommands.h"
#include "common/EnvMap.h"
#include "interpose/ptrace/FuseMount.h"
#include "interpose/ptrace/MountFolder.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  long mib = 0;
  std::string dir;
  if (!tavo::bench::BenchSetup(argc > 1 ? argc : 1, argv, &mib, &dir)) return 1;
  if (argc <= 1) mib = 256;
  const std::string object = dir + "/object";
  if (!tavo::bench::WriteRandomFile(object, mib)) return 1;
  const std::string cache = dir + "/cache";
  (void)mkdir(cache.c_str(), 0700);
  const std::string options = "cachehome=" + cache + "/";

  SetVar("LD_PRELOAD", std::string(TAVO_BINARY_DIR) + "/preload.so");
  SetVar("TAVO_BINPATH", std::string(TAVO_BINARY_DIR) + "/bin");
  SetVar("TAVO_OPTIONS", "+debugtest " + options);
  SetMountAt(dir + "/mount_qk_U_<uid>/mount_P_<pid>", 1);
  const std::string folder = MountFolderPath();
  const std::string inMount = folder + "/tavo/testLocal/?" + object;

  const double t0 = tavo::bench::Now();
  auto mount = std::make_shared<FuseMountLifetime>(folder);
  char byte = 0;
  int fd = mount->Mounted() ? open(inMount.c_str(), O_RDONLY) : -1;
  const bool first = fd >= 0 && read(fd, &byte, 1) == 1;
  const double startToByte = tavo::bench::Now() - t0;
  if (fd >= 0) close(fd);
  if (!first) {
    std::fprintf(stderr, "bench_TracedStatic: no first byte through the mount at %s\n", folder.c_str());
    return 1;
  }

  // passfs has it; the programs timed here must not.
  unsetenv("LD_PRELOAD");
  UnsetEnvIfLoaded("LD_PRELOAD");
  double underPreload = -1, throughMount = -1;
  tavo::bench::TimePair(tavo::bench::UnderPreloadOptions(options) + "cat 'testLocal://?" + object + "' > /dev/null",
                        "cat '" + inMount + "' > /dev/null", &underPreload, &throughMount);
  const double peak = PassfsPeakMegabytes(folder);
  mount.reset();
  (void)std::system(("rm -rf '" + dir + "'").c_str());
  if (underPreload < 0 || throughMount < 0) {
    std::fprintf(stderr, "bench_TracedStatic: a cat failed\n");
    return 1;
  }
  const double mb = mib * 1048576.0 / 1e6;
  std::printf("%-52s %9.1f MB/s\n", "cat under preload", mb / underPreload);
  std::printf("%-52s %9.1f MB/s\n", "cat through the mount (passfs under preload)", mb / throughMount);
  std::printf("%-52s %9.2f  (goal: at least 0.7)\n", "ratio mount / preload", underPreload / throughMount);
  std::printf("%-52s %9.3f s  (goal: under 1)\n", "mount start to first byte", startToByte);
  std::printf("%-52s %9.1f MB  (goal: at most 100)\n", "passfs peak RSS", peak);
  return 0;
}
