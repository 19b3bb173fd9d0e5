#include "interpose/ptrace/PathRedirect.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/context/paths/TranslatedPath.h"
#include "interpose/ptrace/FuseMount.h"
#include "interpose/ptrace/MountFolder.h"
#include "interpose/ptrace/TraceeAccess.h"
#include "libc/RealFunctions.h"

namespace {

constexpr const char* kRequestedSuffixes[] = {".fastq.gz", ".fastq", ".fq.gz", ".fq", ".bam",
                                              ".cram"};
constexpr const char* kCompanionSuffixes[] = {".fasterq", ".cram.QK.idx", ".cram.qkbai",
                                              ".qkbam"};

struct RedirectState {
  std::mutex mutex;  // guards pids
  std::set<int> pids;
  std::atomic<bool> mountUnavailable{false};
};

RedirectState& State() {
  static RedirectState state;
  return state;
}

std::atomic<MountSource> gMountSource{nullptr};

// The path as the context routes it (a cloud location in scheme form, a
// relative name under a cloud directory joined to it); the path itself
// when no context serves.
std::string Translate(const std::string& path) {
  AlternateFS* context = GetAlternateFS();
  if (!context) return path;
  TranslatedPathHolder t(context->TranslatePathNoFdLink(path.c_str(), 1));
  return t.get().path ? std::string(t.get().path) : std::string();
}

std::string VirtualRootDir() { return "/" + GetCloudRootName() + "/"; }

// A name of at least one character before the suffix.
bool EndsWithSuffix(const std::string& name, const char* suffix) {
  const size_t n = strlen(suffix);
  return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
}

bool HoldsCompanion(int dirfd, const std::string& path) {
  int fd = real_openat(dirfd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = real_fdopendir(fd);
  if (!dir) {
    real_close(fd);
    return false;
  }
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_LNK) continue;
    for (const char* suffix : kCompanionSuffixes) {
      if (EndsWithSuffix(entry->d_name, suffix)) found = true;
    }
    if (found) break;
  }
  real_closedir(dir);
  return found;
}

// A missing genomic file that a companion next to it stands for, or one
// the call creates.
bool GenomicCase(const std::string& path, const PTraceDataSysCall& stop, int kind, int dirfd) {
  const char* matched = nullptr;
  for (const char* suffix : kRequestedSuffixes) {
    if (EndsWithSuffix(path, suffix)) {
      matched = suffix;
      break;
    }
  }
  if (!matched) return false;
  if (real_faccessat(dirfd, path.c_str(), F_OK, 0) == 0) return false;
  if (kind == kRedirectCreate) return true;
  std::string full = path;
  if (dirfd != kAtFdCwd && dirfd != -1 && path[0] != '/') {
    std::string base = FdPathInside(stop, dirfd);
    full = base + (!base.empty() && base.back() == '/' ? "" : "/") + path;
  }
  std::string stem = CanonicalPath(full, false);
  stem.resize(stem.size() - strlen(matched));
  for (const char* companion : kCompanionSuffixes) {
    if (real_access((stem + companion).c_str(), R_OK) == 0) return true;
  }
  return false;
}

std::string ReadLink(const std::string& path) {
  std::vector<char> buffer(1024);
  ssize_t n;
  while ((n = real_readlink(path.c_str(), buffer.data(), buffer.size() - 2)) ==
         static_cast<ssize_t>(buffer.size() - 2)) {
    buffer.resize(buffer.size() * 2);
  }
  return n < 1 ? std::string() : std::string(buffer.data(), static_cast<size_t>(n));
}

}  // namespace

bool NeedsMount(std::shared_ptr<FuseMountLifetime>& mountRef, const std::string& path,
                const PTraceDataSysCall& stop, int kind, int dirfd) {
  const std::string routed = Translate(path);
  if (routed.empty()) return false;
  if (mountRef) return true;
  RedirectState& state = State();
  if (IsRedirectedPid(stop.pid)) return true;
  if (state.mountUnavailable.load()) return false;

  const std::string root = "/" + GetCloudRootName();
  bool redirect = routed.find("://") != std::string::npos ||
                  (routed.compare(0, root.size(), root) == 0 &&
                   (routed.size() == root.size() || routed[root.size()] == '/'));
  if (!redirect) {
    redirect = kind == kRedirectOpenDirectory ? HoldsCompanion(dirfd, path)
                                              : GenomicCase(path, stop, kind, dirfd);
  }
  if (!redirect) return false;

  MountSource source = gMountSource.load();
  std::shared_ptr<FuseMountLifetime> mount = source ? source() : AcquireFuseMount();
  if (!mount || !mount->Mounted()) {
    state.mountUnavailable.store(true);
    return false;
  }
  mountRef = std::move(mount);
  std::lock_guard<std::mutex> hold(state.mutex);
  state.pids.insert(stop.pid);
  return true;
}

std::string CanonicalPath(const std::string& path, bool noFollow) {
  std::string t = Translate(path);
  const std::string rootDir = VirtualRootDir();
  if (size_t scheme = t.find("://"); scheme != std::string::npos) {
    return rootDir + "/" + t.substr(0, scheme) + t.substr(scheme + 2);
  }
  if (t.compare(0, rootDir.size(), rootDir) == 0) return t;

  std::set<std::string> seen;
  std::string result = t;
  for (;;) {
    std::string dir, name;
    if (size_t slash = t.rfind('/'); slash == std::string::npos) {
      dir = ".";
      name = t;
    } else {
      dir = t.substr(0, slash);
      name = t.substr(slash + 1);
      if (dir.empty()) dir = "/";
    }
    char resolved[PATH_MAX];
    if (!real_realpath(dir.c_str(), resolved)) return t;
    dir = resolved;
    result = dir + (!dir.empty() && dir.back() != '/' && !name.empty() ? "/" : "") + name;
    if (noFollow || !seen.insert(result).second) return result;
    std::string target = ReadLink(result);
    if (target.empty()) return result;
    t = target[0] == '/' ? target : dir + (dir.back() == '/' ? "" : "/") + target;
  }
}

bool IsMountable(const std::string& path) {
  if (path.compare(0, 5, "/dev/") == 0 || path.compare(0, 6, "/proc/") == 0) return false;
  const std::string folder = MountFolderPath();
  return !folder.empty() && path.compare(0, folder.size(), folder) != 0;
}

std::string PrependMount(const std::string& path) {
  return IsMountable(path) ? MountFolderPath() + path : path;
}

std::string StripMountFolder(const std::string& path) {
  const std::string folder = MountFolderPath();
  if (!folder.empty() && path.size() > folder.size() &&
      path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/') {
    return path.substr(folder.size());
  }
  return path;
}

std::string FdPathInside(const PTraceDataSysCall& stop, int fd) {
  return StripMountFolder(stop.FdPath(fd));
}

std::string TraceeCwd(int pid) {
  std::string cwd = ReadLink("/proc/" + std::to_string(pid) + "/cwd");
  return cwd.empty() ? cwd : StripMountFolder(cwd);
}

bool IsRedirectedPid(int pid) {
  RedirectState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  return state.pids.count(pid) != 0;
}

void SetMountSourceForTest(MountSource source) { gMountSource.store(source); }

void ResetRedirectStateForTest() {
  RedirectState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.pids.clear();
  state.mountUnavailable.store(false);
}
