// A Twine folder's two costs. Migration: a 1 GiB file (synced, as an old
// file is) until its shadow is in place (the migration worker's own step)
// on a RADOS gateway started for the run, against the curl tool's 32-way
// multipart upload of the same bytes (goal: ratio >= 0.85), after a small
// migration that warms the new gateway up for both; each leg also gives
// its own and the gateway's CPU seconds. Local files: stat and open/read/close of a
// small file in the folder against the same outside it, in a child under
// preload (goal: ratio <= 1.10), and the floor that the folder's file
// sharing sets for them: the outside round plus only its own calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "bench/BenchSupport.h"
#include "bench/MeasuringChild.h"
#include "tests/support/S3Servers.h"
#include "tests/support/TestEnv.h"
#include "twine/MigrationWorker.h"
#include "twine/TTFSSynchronizerManager.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kSize = 1024 * kMiB;
constexpr uint64_t kWarmUp = 64 * kMiB;
constexpr int kRounds = 20000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The child's loop: stat, then open, read and close, kRounds times.
double LocalRounds(const char* path) {
  char buffer[256];
  auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    int fd = open(path, O_RDONLY);
    if (fd < 0 || read(fd, buffer, sizeof buffer) <= 0) return -1;
    close(fd);
  }
  return Seconds(Clock::now() - t0);
}

// One lock-byte step on fd, as the folder's file sharing takes it.
void LockStep(int fd, int command, short type, off_t start, off_t length) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  (void)syscall(SYS_fcntl, fd, command, &lock);
}

// The floor for a local file in the folder: the outside round plus only
// the calls the folder's file sharing needs for one open and close (its
// own descriptor, the status byte around each of the two steps, the
// local-file test, the reader byte, and the check for locks before its
// descriptor goes), made as plain system calls that nothing routes.
double FloorRounds(const char* path) {
  char buffer[256];
  auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    int own = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (own < 0) return -1;
    LockStep(own, F_OFD_SETLKW, F_RDLCK, 4, 1);
    (void)syscall(SYS_newfstatat, AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW);
    LockStep(own, F_OFD_SETLK, F_RDLCK, 1, 1);
    LockStep(own, F_OFD_SETLK, F_UNLCK, 4, 1);
    int fd = open(path, O_RDONLY);
    if (fd < 0 || read(fd, buffer, sizeof buffer) <= 0) return -1;
    close(fd);
    LockStep(own, F_OFD_SETLKW, F_RDLCK, 4, 1);
    LockStep(own, F_OFD_SETLK, F_UNLCK, 4, 1);
    LockStep(own, F_OFD_GETLK, F_WRLCK, 0, 0);
    (void)syscall(SYS_close, own);
  }
  return Seconds(Clock::now() - t0);
}

// CPU seconds so far of the gateway's own processes (the gateway, its
// object store and monitor), from the pid files in its run folder: the
// server's share of an upload.
double GatewayCpuSeconds(const test::RadosGateway& rgw) {
  double total = 0;
  const std::string run = rgw.folder() + "/run";
  DIR* folder = opendir(run.c_str());
  if (!folder) return 0;
  while (struct dirent* e = readdir(folder)) {
    std::string name = e->d_name;
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pid") != 0) continue;
    long pid = 0;
    std::ifstream(run + "/" + name) >> pid;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');  // the command name may hold spaces
    if (pid <= 0 || end == std::string::npos) continue;
    std::istringstream fields(text.substr(end + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt: fields 3 to 13
    unsigned long user = 0, system = 0;
    fields >> user >> system;
    total += static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(folder);
  return total;
}

// CPU seconds a leg took: this process's (or curl's) and the gateway's.
struct LegCpu {
  double own = 0;
  double gateway = 0;
};

// Seconds until the shadow of a file of data's bytes is in place (its
// name in the folder: name), or -1; cpu gets the CPU seconds of that time.
double MigrationSeconds(const test::RadosGateway& rgw, const std::string& bucket, const std::string& data,
                        const std::string& name, LegCpu* cpu = nullptr) {
  bench::StoreFileSystem own;
  test::TempDir dir;
  const std::string root = dir / "local/";
  (void)mkdir(root.c_str(), 0755);
  const std::string path = root + name;
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  // A file old enough to migrate has long been on the disk. Synced here,
  // outside the timing: otherwise the kernel still writes the new file's
  // bytes out during the migration, and the journal commit of the
  // migration's final directory sync waits for them.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) return -1;
  close(fd);
  (void)test::RunCommand("touch -d '2 hours ago' " + path);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // its change time older than the minimum age
  twine::TTFSSynchronizerManager manager;
  manager.Configure(root, "", "s3://" + bucket + "/tw/", &own.fs, true, 1, 1);
  manager.ResolveDirectAccessPath();
  twine::TTFSMigrateToObjectWorker worker(&manager);
  const LegCpu before{bench::CpuSeconds(RUSAGE_SELF), GatewayCpuSeconds(rgw)};
  auto t0 = Clock::now();
  if (!worker.MigrateFile(path)) return -1;
  double seconds = Seconds(Clock::now() - t0);
  if (cpu) *cpu = {bench::CpuSeconds(RUSAGE_SELF) - before.own, GatewayCpuSeconds(rgw) - before.gateway};
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--local") == 0) {
    std::printf("%.6f\n", LocalRounds(argv[2]));
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "--floor") == 0) {
    std::printf("%.6f\n", FloorRounds(argv[2]));
    return 0;
  }
  const std::string preload = test::PreloadPath();
  test::TempDir dir;
  const std::string local = dir / "local";
  const std::string cloud = dir / "cloud";
  const std::string outside = dir / "outside";
  (void)mkdir(local.c_str(), 0755);
  (void)mkdir(cloud.c_str(), 0755);
  (void)mkdir(outside.c_str(), 0755);
  test::WriteFileText(local + "/small", std::string(4096, 's'));
  test::WriteFileText(outside + "/small", std::string(4096, 's'));
  setenv("TAVO_OPTIONS", ("+debugtest hfs=" + local + ":testLocal://?" + cloud + "/").c_str(), 1);
  double in = std::stod("0" + RunMeasuringChild({"--local", local + "/small"}, preload.c_str()));
  double out = std::stod("0" + RunMeasuringChild({"--local", outside + "/small"}, preload.c_str()));
  double sharing = std::stod("0" + RunMeasuringChild({"--floor", outside + "/small"}, preload.c_str()));
  unsetenv("TAVO_OPTIONS");
  if (in > 0 && out > 0) {
    std::printf("%-44s %9.2f us\n", "stat + open/read/close in the folder", in / kRounds * 1e6);
    std::printf("%-44s %9.2f us\n", "the same outside it", out / kRounds * 1e6);
    std::printf("%-44s %9.2f  (goal <= 1.10)\n", "local files: in / outside", in / out);
    if (sharing > 0)
      std::printf("%-44s %9.2f  (%.2f us)\n", "floor: outside + the sharing's own calls", sharing / out,
                  sharing / kRounds * 1e6);
  } else {
    std::printf("%-44s       n/a (the child failed)\n", "local files");
  }

  auto gateway = bench::StartGateway("bench_TwineFolder");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ProtocolClient client(rgw.ClientConfig());
  const std::string bucket = test::UniqueBucketName("twine");
  if (!client.CreateBucket(bucket).ok()) return 1;
  bench::GatewayBucketClient paired("bench_TwineFolder", rgw.endpoint(), bucket);
  if (!paired.client) return 1;
  // The first upload to a new gateway is several times slower than the
  // next (the gateway makes its stores then): a small migration warms it
  // up and is not counted.
  double warmUp = MigrationSeconds(rgw, bucket, test::Pattern(kWarmUp, 3), "warm-up");
  std::printf("%-44s %9.2f s (not counted)\n", "gateway warm-up: migration of 64 MiB", warmUp);
  const std::string data = test::Pattern(kSize, 7);
  LegCpu oursCpu;
  double ours = warmUp < 0 ? -1 : MigrationSeconds(rgw, bucket, data, "big", &oursCpu);
  if (ours < 0) {
    std::fprintf(stderr, "bench_TwineFolder: the migration failed (errno %d)\n", errno);
    return 1;
  }
  std::printf("%-44s %9.1f MB/s  (%.2f s, CPU %.2f s, gateway CPU %.2f s)\n", "migration of 1 GiB until the shadow",
              kSize / 1e6 / ours, ours, oursCpu.own, oursCpu.gateway);
  // From before the part files are written: curl's own CPU counts only
  // its processes, the gateway's takes in a little idle time.
  const LegCpu before{bench::CpuSeconds(RUSAGE_CHILDREN), GatewayCpuSeconds(rgw)};
  double curl = bench::CurlMultipartUpload(client, rgw, bucket, "curl", data, 8 * kMiB, 32);
  const LegCpu curlCpu{bench::CpuSeconds(RUSAGE_CHILDREN) - before.own, GatewayCpuSeconds(rgw) - before.gateway};
  if (curl < 0) {
    std::printf("%-44s       n/a (curl failed)\n", "curl: 32-way multipart, 8 MiB parts");
    return 0;
  }
  std::printf("%-44s %9.1f MB/s  (%.2f s, CPU %.2f s, gateway CPU %.2f s)\n", "curl: 32-way multipart, 8 MiB parts",
              kSize / 1e6 / curl, curl, curlCpu.own, curlCpu.gateway);
  std::printf("%-44s %9.2f  (goal >= 0.85)\n", "migration / curl", curl / ours);
  return 0;
}
