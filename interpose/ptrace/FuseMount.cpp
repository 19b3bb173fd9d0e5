#include "interpose/ptrace/FuseMount.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <sstream>
#include <vector>

#include "common/ChildProcess.h"
#include "common/EnvMap.h"
#include "common/Folders.h"
#include "common/StringUtils.h"
#include "interpose/ptrace/MountFolder.h"
#include "libc/RealFunctions.h"

namespace {

constexpr const char* kServerNamed = "libexec/passfs";
constexpr const char* kServerCandidates[] = {
    "libexec/passfs", "tools/test/../../lib/fuse-2.8.0/example/.libs/fusexmp_fh"};
constexpr unsigned kProbeWaits[] = {1, 2, 5};
constexpr uint32_t kServerStart = 0x10000014;     // gated stdin, stdout pipe, "-static"
constexpr uint32_t kUnmountStart = 0x10000214;    // the same with a PATH search

void SpiError(const char* format, const std::string& value) {
  fprintf(stderr, "[tavo] SPI ERROR: ");
  fprintf(stderr, format, value.c_str());
  fprintf(stderr, " - paths in static executables will not be virtualised.\n");
  fflush(stderr);
}

void FolderError(const std::string& folder) {
  SpiError("Could not create folder to host fusermount at %s", folder);
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

bool ProbeReachable(const std::string& folder) {
  return real_access(MountProbePath(folder).c_str(), X_OK) == 0;
}

std::string ReadMountinfo() {
  int fd = real_open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[8192];
  ssize_t n;
  while ((n = real_read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  real_close(fd);
  return text;
}

// A mount made by passfs at folder, and reachable through.
bool PassfsMountedAt(const std::string& folder) {
  return MountinfoListsPassfs(ReadMountinfo(), folder) && ProbeReachable(folder);
}

// Runs a gated child (the gate is opened once it may go) and waits for
// it: its status; -1 when the wait failed (the wait emulation's event
// thread may have taken the end) or, with *started false, the start.
int RunGated(uint32_t flags, const char* path, std::vector<const char*> argv, bool* started) {
  argv.push_back(nullptr);
  ChildProcess child;
  *started = child.Start(flags, [] {}, path, const_cast<char* const*>(argv.data()),
                         static_cast<int>(argv.size()));
  if (!*started) return -1;
  (void)child.PokeOrCloseStdin(true);
  int status = child.Close(false);
  (void)child.Close(true);  // quiet: whatever the wait left open
  return status;
}

}  // namespace

std::string MountProbePath(const std::string& folder) { return folder + ParentOf(folder); }

bool MountinfoListsPassfs(const std::string& mountinfo, const std::string& folder) {
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent dev root mountpoint options [optional...] - type source super
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, word;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    while (fields >> word && word != "-") {
    }
    std::string type, source;
    if (word != "-" || !(fields >> type >> source)) continue;
    if (StringUtils::UnescapeMountField(point) == folder && source == "zimraholdfs" && type.compare(0, 4, "fuse") == 0)
      return true;
  }
  return false;
}

bool CreateMountFolder(const std::string& folder) {
  if (real_mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return true;
  if (errno == ENOENT) {
    size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash >= 3 && CreateMountFolder(folder.substr(0, slash)) &&
        real_mkdir(folder.c_str(), 0700) == 0) {
      return true;
    }
  }
  FolderError(folder);
  return false;
}

bool IsPrivateFolder(const std::string& folder) {
  int fd = real_open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = real_fstat(fd, &st) == 0 && st.st_uid == getuid() && (st.st_mode & 022) == 0;
  real_close(fd);
  return ok;
}

bool MountLevelsPrivate(const std::string& folder, bool withFolder) {
  const std::string parent = ParentOf(folder);
  const size_t slash = parent.rfind('/');
  const std::string parentName = slash == std::string::npos ? parent : parent.substr(slash + 1);
  if (parentName.compare(0, 11, "mount_qk_U_") == 0 && !IsPrivateFolder(parent)) return false;
  return !withFolder || IsPrivateFolder(folder);
}

int StartServer(const std::string& server, const std::string& folder) {
  int errorFd = -1;
  if (real_isatty(2)) {
    errorFd = real_dup(2);
    if (errorFd >= 0) (void)SetEnvIfLoaded("ZIMRALINK_ERROR_HANDLE", std::to_string(errorFd).c_str(), 1);
  }
  bool started = false;
  int status = RunGated(kServerStart, server.c_str(),
                        {server.c_str(), "-s", "-o", "fsname=zimraholdfs", folder.c_str()},
                        &started);
  if (errorFd >= 0) {
    real_close(errorFd);
    UnsetEnvIfLoaded("ZIMRALINK_ERROR_HANDLE");
  }
  return status;
}

FuseMountLifetime::FuseMountLifetime(std::string folder) : mountPath_(std::move(folder)) {
  creatorPid_ = getpid();
  SetUp();
}

std::shared_ptr<FuseMountLifetime> FuseMountLifetime::ForTest(std::string folder, bool mounted) {
  std::shared_ptr<FuseMountLifetime> record(new FuseMountLifetime(std::move(folder), NoSetUp{}));
  record->mounted_ = mounted;
  record->ownsMount_ = false;
  return record;
}

void FuseMountLifetime::SetUp() {
  const std::string& m = mountPath_;
  if (PassfsMountedAt(m)) {
    // An ancestor's mount (or an earlier object's): used, never unmounted.
    // The folder itself now answers as the mirrored "/": only the level
    // above is checked.
    ownsMount_ = false;
    mounted_ = MountLevelsPrivate(m, false);
    if (!mounted_) FolderError(m);
    return;
  }
  // The folder is ours alone, or a traced program's paths would lead
  // into whatever another user put there.
  if (!CreateMountFolder(m)) return;
  if (!MountLevelsPrivate(m, true)) {
    FolderError(m);
    return;
  }
  if (!GetEnv("LD_PRELOAD")) return;  // the server could not reach the cloud
  const std::string root = InstallBinaryPath();
  std::string server;
  if (!root.empty() && root[0] == '/') {
    for (const char* candidate : kServerCandidates) {
      if (real_access((root + candidate).c_str(), X_OK) == 0) {
        server = root + candidate;
        break;
      }
    }
  }
  if (server.empty()) {
    SpiError("Could not find fusermount utility in installation path %s", kServerNamed);
    return;
  }
  (void)StartServer(server, m);  // judged by the mount it makes, not by its status
  bool live = PassfsMountedAt(m);
  for (unsigned wait : kProbeWaits) {
    if (live) break;
    sleep(wait);
    live = PassfsMountedAt(m);
  }
  if (!live) {
    SpiError("Could not see effect of fusermount in path %s", MountProbePath(m));
    return;
  }
  mounted_ = true;
}

FuseMountLifetime::~FuseMountLifetime() {
  if (creatorPid_ == -1 || creatorPid_ == 0 || creatorPid_ == getpid()) Unmount();
}

bool FuseMountLifetime::UnmountsHere() const {
  return mounted_ && ownsMount_ && creatorPid_ == getpid();
}

void FuseMountLifetime::Unmount() {
  if (!mounted_) return;
  mounted_ = false;
  if (!ownsMount_) return;
  bool started = false;
  (void)RunGated(kUnmountStart, "fusermount", {"fusermount", "-z", "-u", mountPath_.c_str()},
                 &started);  // its errors are ignored: "-z" detaches a busy mount later
  if (!started) return;  // the folder stays
  (void)real_rmdir(mountPath_.c_str());  // a busy lazy unmount leaves it; ignored
}

namespace {

// The process's one mount, alive while some handler holds it. The mutex
// also covers the unmount when the last holder lets go: the weak pointer
// is already empty then, and a mount built meanwhile would find the old
// one still listed, take it as an ancestor's and lose it to the unmount.
struct LiveMount {
  std::mutex mutex;
  std::weak_ptr<FuseMountLifetime> mount;
};

// A fork child has one thread: the mutex may be held by one it lacks.
void ResetLiveMutexInChild();

LiveMount& Live() {
  static LiveMount live;
  static const bool installed = [] { return pthread_atfork(nullptr, nullptr, ResetLiveMutexInChild) == 0; }();
  (void)installed;
  return live;
}

void ResetLiveMutexInChild() { new (&Live().mutex) std::mutex; }

void DeleteUnderLiveMutex(FuseMountLifetime* mount) {
  if (!mount->UnmountsHere()) {
    delete mount;
    return;
  }
  std::lock_guard<std::mutex> hold(Live().mutex);
  delete mount;
}

}  // namespace

std::shared_ptr<FuseMountLifetime> AcquireFuseMount() {
  LiveMount& live = Live();
  std::lock_guard<std::mutex> hold(live.mutex);
  if (std::shared_ptr<FuseMountLifetime> mount = live.mount.lock()) return mount;
  std::shared_ptr<FuseMountLifetime> mount(new FuseMountLifetime(MountFolderPath()), DeleteUnderLiveMutex);
  live.mount = mount;
  return mount;
}

std::shared_ptr<FuseMountLifetime> LiveFuseMount() {
  LiveMount& live = Live();
  std::lock_guard<std::mutex> hold(live.mutex);
  return live.mount.lock();
}
