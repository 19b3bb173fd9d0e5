// A DirectoryHost over a router of its own with the test back ends
// switched on, the C library's directory calls, "/dev/null" descriptors as
// placeholders and a clock the test moves. Path selection is the router's
// bucket-root normalisation, which is what the context's selection gives
// for the paths these tests use.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "clientfs/AggregateClientFS.h"
#include "clientfs/SelectClientFSImpl.h"
#include "clientfs/TestFileSystems.h"
#include "common/GlobalOptions.h"
#include "interpose/context/directories/DirectoryHost.h"

// Lets directory code run against DirectoryHost without a whole context. Routing questions go to
// router_, directory streams go straight to the C library, and other answers come from public
// fields that a test sets first, such as settings, now and cloudFds. MakePlaceholderFd and CloseFd
// share placeholders_, which leaves the destructor only the descriptors not yet closed through
// CloseFd.
class ContextTestHost : public DirectoryHost {
 public:
  ContextTestHost() {
    InstallTestFileSystemSwitch(&router_, true);
    // rec is dropped when the constructor ends, so applying the text can matter only for what it
    // changes outside rec.
    GlobalOptions rec;
    (void)GlobalOptions::ApplyOptionsText(rec, "+debugtest", false, true, " ");
  }
  ~ContextTestHost() override {
    // Takes back the pointer to router_ given out in the constructor, as router_ is destroyed
    // after this body.
    InstallTestFileSystemSwitch(nullptr, false);
    for (int fd : placeholders_) ::close(fd);
  }

  RoutingSettings settings;
  uint64_t now = 1'000'000'000;
  std::map<int, std::string> cloudFds;  // CloudFdName answers
  int closes = 0;
  std::set<int> placeholders_;

  RoutingSettings Settings() override { return settings; }
  SelectClientFS& Router() override { return router_; }
  ClientFS& Aggregate() override { return aggregate_; }
  std::string SelectForOp(const char* path, int mode, int uriMode, bool cloud,
                          ClientFS** fs) override {
    *fs = router_.Select(path, uriMode, cloud).fs;
    return router_.ResolveBucketRoot(path, uriMode, cloud);
  }
  bool IsCloudRootPath(const std::string& path) override {
    std::string root = "/" + Root();
    return path == root || path == root + "/";
  }
  // True for a proper ancestor of the cloud root, compared as text. With root "/mnt/cloud",
  // "/mnt/" is cut to "/mnt" and root[4] is '/', so it matches; "/mn" fails because root[3] is
  // 't', and "/mnt/cloud" fails because it is not shorter.
  bool IsAboveCloudRoot(const std::string& path) override {
    std::string root = "/" + Root();
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // "/" needs its own case: root[1] is the first letter of the root's name, not a slash.
    if (p == "/") return true;
    return root.size() > p.size() && root.compare(0, p.size(), p) == 0 && root[p.size()] == '/';
  }
  bool RealGetcwd(std::string* out) override {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return false;
    *out = buf;
    return true;
  }

  DIR* RealOpendir(const char* path) override { return ::opendir(path); }
  DIR* RealFdopendir(int fd) override { return ::fdopendir(fd); }
  DIR* RealOpendirAt(int dirfd, const char* path) override {
    int fd = ::openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return nullptr;
    DIR* dir = ::fdopendir(fd);
    // fdopendir owns fd only when it succeeds; after a failure it would leak if not closed here.
    if (!dir) ::close(fd);
    return dir;
  }
  struct dirent64* RealReaddir(DIR* dir) override { return ::readdir64(dir); }
  void RealRewinddir(DIR* dir) override { ::rewinddir(dir); }
  long RealTelldir(DIR* dir) override { return ::telldir(dir); }
  void RealSeekdir(DIR* dir, long location) override { ::seekdir(dir, location); }
  int RealDirfd(DIR* dir) override { return ::dirfd(dir); }
  int RealClosedir(DIR* dir) override { return ::closedir(dir); }
  int MakePlaceholderFd(const std::string&, const std::string&) override {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd != -1) placeholders_.insert(fd);
    return fd;
  }
  int CloseFd(int fd) override {
    ++closes;
    // Forgotten before the close, since the kernel may hand the number out again and the
    // destructor would then close an unrelated descriptor.
    placeholders_.erase(fd);
    return ::close(fd);
  }
  bool CloudFdName(int fd, std::string* name) override {
    auto found = cloudFds.find(fd);
    if (found == cloudFds.end()) return false;
    *name = found->second;
    return true;
  }
  std::string ResolveAtPath(int dirfd, const char* path, bool* faking) override {
    if (faking) *faking = false;
    // An empty path stands for dirfd itself, so its name is read from /proc. readlink adds no
    // terminating null, hence the explicit length n; a failed read gives an empty string.
    if (*path == '\0') {
      char target[4096];
      std::string link = "/proc/self/fd/" + std::to_string(dirfd);
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }
    return path;
  }
  uint64_t NowNs() override { return now; }

  SelectFullClientFSImpl& Impl() { return router_; }

 private:
  std::string Root() const {
    return settings.cloudRootLocal.empty() ? settings.cloudRoot : settings.cloudRootLocal;
  }
  SelectFullClientFSImpl router_;
  AggregateClientFS aggregate_{&router_};
};
