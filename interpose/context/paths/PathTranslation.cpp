// Path translation: how every path-taking interposer learns whether a path
// is the program's own local path, a cloud path, or a path the router
// rewrote; descriptor-relative paths and /proc/self/fd links of our
// descriptors.
#include <errno.h>
#include <limits.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clientfs/PathText.h"
#include "clientfs/RemoteClientFS.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/directories/VirtualCwd.h"
#include "libc/RealFunctions.h"

namespace {

constexpr char kProcSelfFd[] = "/proc/self/fd/";
constexpr size_t kProcSelfFdLen = sizeof kProcSelfFd - 1;

TranslatedPath Unchanged(const char* path, uint16_t flags) { return {path, flags, 0}; }

// The answer of a classifying walk: an owned copy, rewritten or cloud.
bool WalkAnswer(const std::string& walked, int walkFlags, TranslatedPath* out) {
  if (!(walkFlags & kWalkStopped)) return false;
  bool rewritten = walkFlags & (kWalkMappedFolder | kWalkMappedOther);
  *out = OwnedTranslatedPath(walked, rewritten ? kTpRewritten : kTpCloud);
  return true;
}

// Only a root override or a Twine folder makes local-looking paths worth a
// walk; the default configuration never walks one.
bool WalksLocalPaths(const GlobalOptions& o, bool twine) {
  return o.cloud && !o.cloudRoot.empty() && (o.cloudRootOverMode != 0 || twine);
}

// Whether a relative text given against a cloud working directory is a
// URI of the program's own: the full form "scheme://...", or a URI of the
// working directory itself or of something below it in any form ("s3:"
// after changing into "s3:", or bash's "s3:/b/dir/sub" in s3://b/dir).
// Any other text, "s3:" or "s3:/x" among them, names an entry there.
bool OwnUriAgainstCloudCwd(SelectClientFSImpl& router, const char* path, int uriMode, const CwdState& cwd) {
  Selection named = router.Select(path, uriMode, false);
  if (named.fs == router.GetLocalClientFS()) return false;
  const char* mark = strstr(path, "://");
  if (mark && mark > path && strchr(path, '/') == mark + 1) return true;
  Selection here = router.Select(cwd.cloudCwd.c_str(), kUriStrict, false);
  if (here.fs != named.fs) return false;
  std::string rest = named.rest;
  std::string dir = here.rest;
  NormalizePath(rest);
  NormalizePath(dir);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir.empty() || (rest.compare(0, dir.size(), dir) == 0 && (rest.size() == dir.size() || rest[dir.size()] == '/'));
}

}  // namespace

TranslatedPath AlternateFS::ClassifyPath(const char* path, int mode) {
  const GlobalOptions& o = *settings_;
  if (!path || !WalksLocalPaths(o, twineManager_ != nullptr)) return Unchanged(path, 0);
  Selection s = selector_.Select(path, o.uriMode, true);
  if (s.fs != selector_.GetLocalClientFS() && dynamic_cast<RemoteClientFS*>(s.fs)) {
    return Unchanged(path, kTpCloud);
  }
  // The Twine folder's back end serves its local paths itself, relative
  // ones as absolute paths: it tells migrated files by their full names.
  if (s.fs != selector_.GetLocalClientFS() && twineManager_) return Unchanged(path, kTpCloud);
  if (twineManager_ && path[0] != '/') {
    std::shared_ptr<const CwdState> here = cwd_->Snapshot();
    if (here->cloudCwd.empty() && !here->localCwd.empty() && here->localCwd[0] == '/') {
      std::string full = here->localCwd + "/" + path;
      NormalizePath(full);
      Selection twine = selector_.Select(full.c_str(), o.uriMode, true);
      if (twine.fs != selector_.GetLocalClientFS() && !dynamic_cast<RemoteClientFS*>(twine.fs))
        return OwnedTranslatedPath(full, kTpCloud);
    }
  }
  if (IsCloudRootPath(path)) return Unchanged(path, kTpCloud);
  std::shared_ptr<const CwdState> cwd = cwd_->Snapshot();
  if (path[0] != '/' && (cwd->atOrAboveRoot || !cwd->cloudCwd.empty())) {
    if (!cwd->cloudCwd.empty()) return Unchanged(path, kTpCloud);
    // The local working directory is at or above the root: the path names
    // the root or something in it when it spells the rest of the root name.
    std::string_view root = o.cloudRoot;
    std::string_view lc = cwd->localCwd;
    if (lc.size() > 1 && lc.back() == '/') lc.remove_suffix(1);
    if (!lc.empty() && lc[0] == '/') {
      std::string_view done = lc.substr(1);
      std::string_view rest;
      bool fits = done.empty() || (root.size() > done.size() && root.substr(0, done.size()) == done &&
                                   root[done.size()] == '/');
      if (fits) {
        rest = done.empty() ? root : root.substr(done.size() + 1);
        size_t n = strlen(path);
        if (n >= rest.size() && std::string_view(path, rest.size()) == rest &&
            (path[rest.size()] == '/' || path[rest.size()] == '\0')) {
          return Unchanged(path, kTpCloud);
        }
      }
    }
  }
  if (o.cloudRootOverMode > 2 || twineManager_) {
    ClientFS* fs = nullptr;
    int flags = 0;
    int saved = errno;
    std::string walked = selector_.Walk(path, mode | kWalkClassify, o.uriMode, o.cloud, &fs, &flags);
    errno = saved;
    TranslatedPath answer;
    if (WalkAnswer(walked, flags, &answer)) return answer;
  }
  return Unchanged(path, 0);
}

TranslatedPath AlternateFS::TranslatePathNoFdLink(const char* path, int mode) {
  if (!path) return Unchanged(nullptr, 0);
  TranslatedPath classified = ClassifyPath(path, mode);
  if (classified.flags > 0x0F) return classified;
  ReleaseTranslatedPath(classified);
  // Only a relative path depends on the working directory: an absolute one
  // takes no snapshot (its lock is the cost of every pass-through call).
  if (path[0] == '/') return Unchanged(path, 0);
  std::shared_ptr<const CwdState> cwd = cwd_->Snapshot();
  if (!cwd->cloudCwd.empty() && !OwnUriAgainstCloudCwd(selector_, path, settings_->uriMode, *cwd)) {
    // Not marked cloud: the caller's C library attempt fails on it and the
    // context then serves it.
    return OwnedTranslatedPath(cwd->shownCwd + "/" + path, 0);
  }
  return Unchanged(path, 0);
}

TranslatedPath AlternateFS::TranslatePath(const char* path, int mode) {
  if (!path) return Unchanged(nullptr, 0);
  // The common case of every pass-through call, answered before any copy:
  // an absolute path that cannot be a /proc/self/fd link, with no walk of
  // local paths configured, is the program's own.
  if (path[0] == '/' && path[1] != 'p' && !WalksLocalPaths(*settings_, twineManager_ != nullptr)) {
    return Unchanged(path, 0);
  }
  std::string target = ProcSelfFdTarget(path);
  if (!target.empty()) return OwnedTranslatedPath(target, 0);
  return TranslatePathNoFdLink(path, mode);
}

std::string AlternateFS::ProcSelfFdTarget(const char* path) {
  // Most paths differ in their first characters: no scan of the whole text.
  for (size_t i = 0; i < kProcSelfFdLen; ++i)
    if (path[i] != kProcSelfFd[i]) return {};
  size_t n = strlen(path);
  if (n <= kProcSelfFdLen) return {};
  // The last occurrence of the prefix must be at the start.
  std::string_view text(path, n);
  if (text.rfind(kProcSelfFd) != 0) return {};
  int saved = errno;
  long long value = strtoll(path + kProcSelfFdLen, nullptr, 10);
  errno = saved;
  int fd = static_cast<int>(value);
  if (fd < 0) return {};
  auto handle = LookupHandle(fd);
  if (!handle) return {};
  return handle->name();
}

std::string AlternateFS::ResolveAtPath(int dirfd, const char* path,
                                       std::shared_ptr<HandleClientFile>* handle) {
  bool relative = !path || path[0] != '/';
  std::shared_ptr<const CwdState> cwd = cwd_->Snapshot();
  bool join = relative && (dirfd != kAtFdCwd || !cwd->cloudCwd.empty());
  std::shared_ptr<HandleClientFile> h = join && dirfd != kAtFdCwd && dirfd != -1 ? FindLocked(dirfd) : nullptr;
  // A name inside one of our folders is that folder's entry, whatever it
  // spells: only a text the program gives against its working directory
  // or a local folder can be a URI of its own.
  bool ownUri = !h && path && settings_->uriMode != 0 &&
                (dirfd == kAtFdCwd
                     ? OwnUriAgainstCloudCwd(selector_, path, settings_->uriMode, *cwd)
                     : selector_.Select(path, settings_->uriMode, false).fs != selector_.GetLocalClientFS());
  if (join && ownUri) join = false;
  if (!join) {
    if (handle) handle->reset();
    return path ? std::string(path) : std::string();
  }
  std::string base;
  if (dirfd == kAtFdCwd) {
    base = cwd->cloudCwd;
  } else {
    if (h) {
      base = h->name();
      if (handle) *handle = h;
    } else {
      if (handle) handle->reset();
      char link[32];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      char target[PATH_MAX + 1];
      ssize_t got = real_readlink(link, target, PATH_MAX);
      if (got < 0) {
        errno = ENOTDIR;
        return {};
      }
      base.assign(target, static_cast<size_t>(got));
    }
  }
  if (path && *path) {
    if (base.empty() || base.back() != '/') base += '/';
    base += path;
  }
  return base;
}

TranslatedPath AlternateFS::TranslateDirfdPath(int dirfd, const char* path, int mode) {
  const GlobalOptions& o = *settings_;
  bool foreignDir = dirfd != kAtFdCwd && dirfd != -1;
  if (o.cloudRootOverMode == 0 && !twineManager_) {
    if ((!path || !*path) && foreignDir && IsOurCloudFd(dirfd)) return Unchanged(path, kTpCloud);
    return Unchanged(path, 0);
  }
  if (path && path[0] == '/') return ClassifyPath(path, mode);
  if (!path || selector_.Select(path, o.uriMode, false).rest == path) {
    if (foreignDir && IsOurCloudFd(dirfd)) return Unchanged(path, kTpCloud);
    if (o.cloudRootOverMode > 2 || (mode && twineManager_)) {
      std::string full = ResolveAtPath(dirfd, path, nullptr);
      if (!full.empty()) {
        ClientFS* fs = nullptr;
        int flags = 0;
        int saved = errno;
        std::string walked = selector_.Walk(full.c_str(), kWalkClassify | kWalkFollowSymlink, o.uriMode, o.cloud, &fs, &flags);
        errno = saved;
        TranslatedPath answer;
        if (WalkAnswer(walked, flags, &answer)) return answer;
      }
    }
  }
  return Unchanged(path, 0);
}

TranslatedPath AlternateFS::TranslateAtPath(int dirfd, const char* path,
                                            std::shared_ptr<HandleClientFile>* handle, int* flag) {
  if (!path) return Unchanged(nullptr, 0);
  if (handle) handle->reset();
  if (flag) *flag = 0;
  std::string target = ProcSelfFdTarget(path);
  if (!target.empty()) return OwnedTranslatedPath(target, 0);
  if (dirfd == kAtFdCwd) return TranslatePathNoFdLink(path, 1);
  TranslatedPath tp = TranslateDirfdPath(dirfd, path, 1);
  if (tp.flags <= 0x0F) {
    ReleaseTranslatedPath(tp);
    return Unchanged(path, 0);
  }
  return tp;
}

TranslatedPath AlternateFS::TranslateAtPathOrCwd(int dirfd, const char* path, bool routerForm,
                                                 int mode) {
  if (dirfd == kAtFdCwd) {
    if (path) return TranslatePathNoFdLink(path, mode);
    // An owned copy: a borrowed pointer into the state would dangle once
    // another thread's chdir replaced it.
    std::shared_ptr<const CwdState> cwd = cwd_->Snapshot();
    if (cwd->cloudCwd.empty()) return Unchanged(nullptr, 0);
    return OwnedTranslatedPath(routerForm ? cwd->cloudCwd : cwd->shownCwd, 0);
  }
  TranslatedPath tp = TranslateDirfdPath(dirfd, path, mode);
  if (tp.flags <= 0x0F) {
    ReleaseTranslatedPath(tp);
    return Unchanged(path, 0);
  }
  return tp;
}
