// The permission walk of cloud paths; see PermissionWalk.h.
#include "interpose/context/paths/PermissionWalk.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clientfs/RemoteClientFS.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"

namespace {

bool IsMember(gid_t gid) { return group_member(gid) != 0; }

// A missing component: the operation that follows reports it.
bool IsMissing(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

std::vector<WalkStep> PermissionWalkSteps(const std::string& text) {
  std::vector<WalkStep> steps;
  steps.reserve(size_t(std::count(text.begin(), text.end(), '/')) + 1);  // one step per "/" at most, and the text
  for (size_t slash = text.find('/'); slash != std::string::npos;
       slash = text.find('/', slash + 1)) {
    if (slash + 1 == text.size()) break;  // a trailing "/": the whole-text step covers it
    std::string prefix = text.substr(0, slash);
    if (prefix.empty() || prefix == "/") continue;
    size_t next = text.find('/', slash + 1);
    bool lastFollows = next == std::string::npos || next + 1 == text.size();
    steps.push_back({std::move(prefix), lastFollows ? kParent : kAncestor});
  }
  if (!text.empty() && text != "/") steps.push_back({text, kTarget});
  return steps;
}

int PathPermissionCheck::CheckBits(const struct stat& st, int bits, uid_t euid) {
  if (euid == 0) return 0;
  mode_t m = st.st_mode;
  mode_t cls = euid == st.st_uid ? (m >> 6) & 7 : IsMember(st.st_gid) ? (m >> 3) & 7 : m & 7;
  if (((bits & kPermExec) && !(cls & 1)) || ((bits & kPermRead) && !(cls & 4)) ||
      ((bits & kPermWrite) && !(cls & 2))) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

int PathPermissionCheck::CheckOwnership(const std::string& key, const struct stat& st,
                                        uid_t euid) {
  if (!request_) {
    errno = EINVAL;
    return -1;
  }
  if (euid == 0) return 0;
  OwnershipRequest& r = *request_;
  bool changesUid = r.uid != -1 && uid_t(r.uid) != st.st_uid;
  bool changesGid = r.gid != -1 && gid_t(r.gid) != st.st_gid;
  bool allowed = false;
  if (euid == st.st_uid) {
    allowed = (!changesUid && !changesGid) ||
              (changesGid && IsMember(gid_t(r.gid)) && (r.uid == -1 || uid_t(r.uid) == euid));
  }
  if (allowed) {
    if (!S_ISDIR(st.st_mode)) {
      if (r.mode != -1 && !IsMember(st.st_gid)) r.mode &= ~02000;
      if (changesGid) r.mode = (r.mode != -1 ? r.mode : int(st.st_mode & 07777)) & ~06000;
    }
    return 0;
  }
  if ((mode_ & kPermWrite) && context_.Access(key.c_str(), W_OK, noFollow_ ? 1 : 0, false, true,
                                              &st) == 0) {
    return 0;
  }
  errno = EPERM;
  return -1;
}

uid_t PathPermissionCheck::Euid() {
  if (euid_ == -1) euid_ = geteuid();
  return uid_t(euid_);
}

int PathPermissionCheck::CheckTarget(const std::string& key, const struct stat& st) {
  if (mode_ == kPermResolveOnly) return 0;
  const uid_t euid = Euid();
  if (sticky_ && (mode_ & kPermRemove) && st.st_uid != euid) {
    if (sticky_ == 1) {
      errno = EPERM;
      return -1;
    }
    if (S_ISDIR(st.st_mode)) return -2;
  }
  if (mode_ & kPermOwnerOnly) {
    if (euid == 0 || euid == st.st_uid) return 0;
    errno = EPERM;
    return -1;
  }
  if (mode_ & kPermOwnership) return CheckOwnership(key, st, euid);
  return CheckBits(st, mode_ & kPermAccessBits, euid);
}

int PathPermissionCheck::CheckComponent(const std::string& key, int kind, bool* exists,
                                        struct stat* st, int* owner) {
  *exists = false;
  if (*owner == -1) {
    errno = 0;
    // A target resolved for a stat was just looked up in the stat cache
    // under the stat's own key, and missed: its stat does not ask again.
    const bool cacheMissed = kind == kTarget && mode_ == kPermResolveOnly;
    const int rc = kind != kTarget || targetWalked_
                       ? context_.StatWalked(key, fs_, st, noFollow_, nullptr, nullptr, false,
                                             kind == kTarget ? targetLocation_ : nullptr, cacheMissed)
                       : context_.Stat(key.c_str(), st, noFollow_ ? 1 : 0, nullptr, nullptr, nullptr,
                                       nullptr, false);
    if (rc != 0) {
      int err = errno;
      if (IsMissing(err)) {
        // Created by the operation, or reported missing by it.
        if (kind == kTarget && !strict_) errno = 0;
        return kind == kTarget && !strict_ ? 0 : -1;
      }
      // A component that cannot be read refuses the operation.
      errno = err ? err : EACCES;
      return -1;
    }
    *owner = int(st->st_uid);
  }
  *exists = true;
  if (kind == kTarget) return CheckTarget(key, *st);
  if (!S_ISDIR(st->st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  int bits = kPermExec;
  if (kind == kParent) {
    NoteParent(*st);
    if (mode_ & (kPermCreate | kPermRemove)) bits |= kPermWrite;
  }
  return CheckBits(*st, bits, Euid());
}

void PathPermissionCheck::NoteParent(const struct stat& st) {
  if (!(st.st_mode & S_ISVTX)) return;
  const uid_t euid = Euid();
  if (euid != 0 && euid != st.st_uid) sticky_ = 1;
  else if (euid == st.st_uid) sticky_ = 2;
}

int AlternateFS::CheckPathPermissions(const std::string& path, int mode, ClientFS* fs,
                                      bool noFollow, bool strict, OwnershipRequest* request,
                                      bool targetWalked, struct stat* targetOut, bool* targetFound,
                                      bool targetOnly) {
  if (targetFound) *targetFound = false;
  // Checked also when TAVO_MOUNT is set: a mount is no reason to let every
  // user past the permission bits of the objects.
  int64_t now = StatResultCache::NowMs();
  auto* remote = dynamic_cast<RemoteClientFS*>(fs);
  if (!remote) return 0;  // the kernel checks local paths
  CLOUDURI uri = remote->ParseUri(path.c_str());
  if (uri.bucket.empty()) return 0;
  std::string text = uri.prefix == "/" ? uri.name : uri.prefix + uri.name;
  PathPermissionCheck check(*this, fs, mode, noFollow, strict, targetWalked, request);
  int64_t lifetime = settings_->attrCacheMs;
  // One location for every step: only its key directory changes. The
  // target, when it is the path itself, gets the path's own parse back
  // for its stat.
  std::string pathPrefix = uri.prefix, pathName = uri.name;
  CLOUDURI at = std::move(uri);
  at.name.clear();
  for (const WalkStep& step : PermissionWalkSteps(text)) {
    if (targetOnly && step.kind != kTarget) continue;
    at.prefix = step.prefix;
    std::string key = remote->UriText(at);
    if (step.kind == kTarget && key == path) {
      at.prefix = std::move(pathPrefix);
      at.name = std::move(pathName);
      check.SetTargetLocation(&at);
    }
    struct stat st;
    std::memset(&st, 0, sizeof st);
    int owner = -1;
    bool exists = false;
    int decision;
    if (lifetime != 0) {
      // A directory's decision as a parent or ancestor says nothing about
      // the same directory as a target, so the kind is part of the key.
      int cacheKey = step.kind == kTarget ? mode : mode | (step.kind << 24);
      StatLookupAnswer cached = statCache_.Lookup(key, cacheKey, &st, &owner, now);
      // An ownership decision edits the caller's request: decided afresh
      // from the cached record.
      bool reuse = cached.status == StatLookup::kHit &&
                   !(step.kind == kTarget && (mode & kPermOwnership));
      if (reuse) {
        exists = true;
        decision = cached.ret;
        errno = cached.err;
        if (step.kind == kParent) check.NoteParent(st);  // the sticky rule needs it
      } else {
        decision = check.CheckComponent(key, step.kind, &exists, &st, &owner);
        if (exists) statCache_.Insert(key, cacheKey, decision, st, owner, now, lifetime);
      }
    } else {
      decision = check.CheckComponent(key, step.kind, &exists, &st, &owner);
    }
    if (!exists) {
      // Missing: the operation reports it. Unreadable: refused.
      if (decision != 0 && !IsMissing(errno)) return -1;
      errno = 0;
      return 0;
    }
    if (decision != 0) return decision;
    if (targetOut && step.kind == kTarget && key == path) {
      // The record the decision came from: the caller's stat needs no
      // second look-up of the same name.
      *targetOut = st;
      targetOut->st_uid = uid_t(owner);
      *targetFound = true;
    }
  }
  return 0;
}
