// Which back end serves a path for each kind of operation, the scheme
// switches the option parser drives, and the settings' path lists.
#include <errno.h>

#include <atomic>

#include <cstring>
#include <ctime>

#include "clientfs/RemoteClientFS.h"
#include "clientfs/TestFileSystems.h"
#include "common/CloudLog.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/context/paths/PathLists.h"

namespace {

constexpr int kWalkFollowNothing = 0;
// Both kinds of link; the word has always carried the two bits above them,
// which the walk does not read.
constexpr int kWalkFollowEverything = kWalkFollowSymlink | kWalkFollowHardLink | 0x0C;

struct WalkArgs {
  int flags;
  int uriMode;
  bool cloud;
};

// The walk of modes other than 10 and 11; false for modes that make none.
bool WalkFor(int mode, int uriMode, bool cloud, WalkArgs* out) {
  switch (mode) {
    case kSelNoFollow:
    case kSelNoFollowOther:
      *out = {kWalkFollowHardLink, uriMode, cloud};
      return true;
    case kSelFollow:
      *out = {kWalkFollowEverything, uriMode, cloud};
      return true;
    case kSelStrictNoRoot:
      *out = {kWalkFollowHardLink, kUriStrict, false};
      return true;
    case kSelHardLinkOnly:
      *out = {kWalkFollowSymlink, uriMode, cloud};
      return true;
    case kSelNoLinks:
      *out = {kWalkFollowNothing, uriMode, cloud};
      return true;
    default:
      return false;
  }
}

// A name too long, a link loop or a folder the caller may not search, met
// on the way, is the caller's to see; every other reason the walk stopped
// means the path names nothing.
bool IsCallersWalkError(int err) { return err == ELOOP || err == ENAMETOOLONG || err == EACCES; }

// The second on_exit registration happens once per process; later callers
// need not wait for it, so a flag exchange is enough.
std::atomic<bool> g_secondExitRegistered{false};

}  // namespace

void AlternateFS::SwitchToAggregate() {
  {
    std::lock_guard<std::mutex> guard(firstUseMutex_);
    if (activeFS_.load() != selector_.GetLocalClientFS()) return;
    stats_.Start(1, time(nullptr));
    activeFS_ = &aggregate_;
  }
  if (config_.processWide) {
    if (!g_secondExitRegistered.exchange(true)) RegisterExitStep(this);
  }
}

std::string AlternateFS::SelectClientFSForOp(const char* path, int mode, int uriMode, bool cloud,
                                             ClientFS** fs, int* resultFlags) {
  int saved = errno;
  ClientFS* chosen = nullptr;
  ClientFS* local = selector_.GetLocalClientFS();
  if (!path || !*path) {
    if (path && resultFlags) *resultFlags = 1;
    if (fs) *fs = nullptr;
    errno = saved;
    return {};
  }
  WalkArgs args;
  if (mode == kSelLocalOrNoFollow || mode == kSelLocalOrFollow) {
    if (selector_.Select(path, kUriStrict, false).fs == local) {
      WalkFor(mode == kSelLocalOrNoFollow ? kSelNoFollow : kSelFollow, uriMode, cloud, &args);
    } else {
      args = {15, kUriStrict, false};
    }
  } else if (!WalkFor(mode, uriMode, cloud, &args)) {
    if (fs) *fs = nullptr;
    errno = saved;
    return {};
  }
  int flags = 0;
  std::string result = selector_.Walk(path, args.flags, args.uriMode, args.cloud, &chosen, &flags);
  int leave = result.empty() && IsCallersWalkError(errno) ? errno : saved;
  if (resultFlags) *resultFlags = flags;
  if (fs) *fs = chosen;
  if (chosen && chosen != local && activeFS_.load() == local) SwitchToAggregate();
  errno = leave;
  return result;
}

int AlternateFS::UnresolvedPathErrno() {
  return IsCallersWalkError(errno) ? errno : ENOENT;
}

std::string AlternateFS::SelectClientFSForPath(const char* path, int mode, int uriMode,
                                               bool cloud, ClientFS** fs) {
  return SelectClientFSForOp(path, mode, uriMode, cloud, fs, nullptr);
}

std::string AlternateFS::SelectClientFSForEvent(const char* path, int mode, ClientFS** fs) {
  return SelectClientFSForOp(path, mode, kUriStrict, false, fs, nullptr);
}

std::string AlternateFS::TranslateForOp(const char* path, int mode) {
  ClientFS* fs = nullptr;
  return SelectClientFSForOp(path, mode, kUriStrict, false, &fs, nullptr);
}

std::string AlternateFS::TranslateForOpWith(const char* path, int mode, int uriMode, bool cloud) {
  ClientFS* fs = nullptr;
  return SelectClientFSForOp(path, mode, uriMode, cloud, &fs, nullptr);
}

std::string AlternateFS::SelectClientFSForAt(int dirfd, const char* path, int mode,
                                             bool virtualForm, ClientFS** fs) {
  std::shared_ptr<HandleClientFile> handle;
  std::string full = ResolveAtPath(dirfd, path, &handle);
  auto* poss = dynamic_cast<PossFakingHandleClientFile*>(handle.get());
  bool faking = poss && poss->isFaking();
  int uriMode = faking ? int(kUriStrict) : settings_->uriMode;
  bool cloud = faking ? false : settings_->cloud != 0;
  ClientFS* chosen = nullptr;
  std::string result = SelectClientFSForOp(full.c_str(), mode, uriMode, cloud, &chosen, nullptr);
  if (fs) *fs = chosen;
  if (!virtualForm || result.empty() || uriMode != 0 || chosen == selector_.GetLocalClientFS()) {
    return result;
  }
  // Only URIs have a virtual-root form; other routed results stay as they are.
  size_t sep = result.find("://");
  if (sep == std::string::npos) return result;
  return "/" + settings_->cloudRoot + "/" + result.substr(0, sep) + ":/" + result.substr(sep + 3);
}

CLOUDURI AlternateFS::ParseCloudPath(const char* path) {
  if (!path) return {};
  Selection s = selector_.Select(path, kUriStrict, false);
  if (s.fs == selector_.GetLocalClientFS()) return {};
  auto* remote = dynamic_cast<RemoteClientFS*>(s.fs);
  return remote ? remote->ParseUri(path) : CLOUDURI{};
}

bool AlternateFS::SameCredentials(const char* path1, const char* path2) {
  ClientFS* fs1 = nullptr;
  ClientFS* fs2 = nullptr;
  std::string t1 = SelectClientFSForOp(path1, kSelFollow, settings_->uriMode, settings_->cloud,
                                       &fs1, nullptr);
  std::string t2 = SelectClientFSForOp(path2, kSelFollow, settings_->uriMode, settings_->cloud,
                                       &fs2, nullptr);
  if (t1.empty() || t2.empty()) return false;
  CloudLogPrintf(LOG_DEBUG, "is using sameCredentials:[%s] [%s]", t1.c_str(), t2.c_str());
  if (fs1 != fs2 || fs1 == selector_.GetLocalClientFS()) return false;
  auto* remote = dynamic_cast<RemoteClientFS*>(fs1);
  return remote && remote->CanCopyBetween(t1.c_str(), t2.c_str());
}

bool AlternateFS::RouteAllPaths() { return settings_->copyAllPrograms != 0; }

bool AlternateFS::IsWriteEnabled() { return settings_->writeEnabled != 0; }

bool AlternateFS::EnableTestFileSystems(bool enable) {
  ::EnableTestFileSystems(selector_, config_.allowTestFileSystems, enable);
  return enable;
}

// The router holds "s3", "gs" and "az" only; there are no alternative
// scheme names to switch with them.
void AlternateFS::EnableS3Schemes(bool enable) { selector_.SetSchemeEnabled("s3", enable); }
void AlternateFS::EnableGcsSchemes(bool enable) { selector_.SetSchemeEnabled("gs", enable); }
void AlternateFS::EnableAzureSchemes(bool enable) { selector_.SetSchemeEnabled("az", enable); }

bool AlternateFS::TestLocalPath(ClientFS* local, const char* path, bool existence, bool second) {
  if (!path || !local) return false;
  if (existence) {
    struct stat st;
    return local->stat(path, &st, true, nullptr) == 0;
  }
  return local->fileType(path, !second);
}

bool AlternateFS::MatchPathList(const std::string& list, const char* path) {
  return path && MatchPathListFor(list, path, program_invocation_short_name);
}

bool AlternateFS::IsWriteSelectedPath(const char* path) {
  const std::string& include = settings_->wrInclude;
  const std::string& exclude = settings_->wrExclude;
  if (!include.empty() && !MatchPathList(include, path)) return false;
  return exclude.empty() || !MatchPathList(exclude, path);
}
