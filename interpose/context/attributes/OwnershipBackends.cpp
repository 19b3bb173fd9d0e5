// Times, mode and owner changes, all applied as one AttributeChange through
// ClientFS::setAttr after the permission walk, and the access check, which
// is computed from a stat record.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"

namespace {

bool IsFaking(const std::shared_ptr<HandleClientFile>& h) {
  auto* poss = dynamic_cast<PossFakingHandleClientFile*>(h.get());
  return poss && poss->isFaking();
}

// An open for writing (O_PATH aside) followed or refused a final link and
// was refused for a folder, so its name is a file's own.
bool IsWalkedWriteHandle(const std::shared_ptr<HandleClientFile>& h) {
  const int flags = h->openFlags();
  return !(flags & O_PATH) && (flags & O_ACCMODE) != O_RDONLY;
}

// Access words of a time change: setting both times to now needs only
// write permission (the 2 bit); other times need ownership; nothing to
// change needs only the path to resolve.
int TimeAccessWord(const struct timespec* times) {
  if (!times) return kPermOwnership | kPermWrite;
  if (times[0].tv_nsec == UTIME_OMIT) {
    return times[1].tv_nsec == UTIME_OMIT ? kPermResolveOnly : kPermOwnership;
  }
  if (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW) {
    return kPermOwnership | kPermWrite;
  }
  return kPermOwnership;
}

}  // namespace

int AlternateFS::SetAttributes(int dirfd, const char* path, AttributeChange change, int mode,
                               int accessWord) {
  std::shared_ptr<HandleClientFile> dir;
  std::string full = ResolveAtPath(dirfd, path, &dir);
  if (full.empty()) return -1;
  const char* usePath = path && full == path ? path : full.c_str();
  // What the caller asked for: a cloud folder's descriptor changes how the
  // name is selected below, not how a link at the end answers.
  const int asked = mode;
  if (mode != 2 && dir && IsFaking(dir)) {
    Selection s = selector_.Select(full.c_str(), kUriStrict, false);
    if (s.fs && s.fs != selector_.GetLocalClientFS()) {
      mode = (!full.empty() && mode != 0) ? kSelLocalOrFollow : kSelStrictNoRoot;
    }
  }
  ClientFS* fs = nullptr;
  int walkFlags = 0;
  std::string resolved;
  bool openedDescriptor = false;
  if (asked == 2 && (!path || !*path) && dir && IsWalkedWriteHandle(dir)) {
    // A cloud descriptor open for writing carries the name its open's walk
    // resolved, and that names no link: the walk would only repeat the
    // open's lookups, one per component. Nor do the folders above it
    // decide any more: the kernel asks only the file's own owner and bits
    // of fchmod, fchown and futimens.
    fs = selector_.Select(full.c_str(), kUriStrict, false).fs;
    if (fs != selector_.GetLocalClientFS()) {
      resolved = full;
      openedDescriptor = true;
    }
  }
  if (resolved.empty()) {
    resolved = SelectClientFSForOp(usePath, mode, settings_->uriMode, settings_->cloud != 0, &fs,
                                   &walkFlags);
  }
  if (resolved.empty()) return -1;
  if (change.mode != -1 && (walkFlags & kWalkSymlink)) {
    // Links have no mode of their own.
    if (asked == 2) {
      errno = EBADF;
      return -1;
    }
    if (asked == 0) {
      errno = EOPNOTSUPP;
      return -1;
    }
  }
  if (fs != selector_.GetLocalClientFS()) {
    OwnershipRequest request{change.mode, change.uid, change.gid};
    int rc = CheckPathPermissions(resolved, accessWord, fs, mode != kSelFollow, false, &request,
                                  true, nullptr, nullptr, openedDescriptor);
    if (rc != 0) return rc;
    change.mode = request.mode;  // the walk may clear set-ID bits
  }
  // Any change, times too, makes the remembered stat record stale.
  statCache_.Forget(resolved);
  if (aggregate_.setAttr(resolved.c_str(), change)) {
    if (change.mtimeSeconds != -1 && fs != selector_.GetLocalClientFS()) {
      NoteTimesOnOpenFiles(resolved, change);
    }
    return 0;
  }
  // A back end that keeps no such attribute (a bucket without POSIX
  // handling) answers EOPNOTSUPP: passed on, so that touch, tar and rsync
  // say the change was not made instead of taking it for done.
  return -1;
}

void AlternateFS::NoteTimesOnOpenFiles(const std::string& resolved, const AttributeChange& change) {
  for (const auto& h : OpenHandles([&resolved](HandleClientFile& h) { return h.name() == resolved; }))
    h->timesSet(change.mtimeSeconds, change.mtimeNanoseconds);
}

int AlternateFS::Utimens(int fd, const char* path, const struct timespec* times, int mode) {
  int accessWord = TimeAccessWord(times);
  bool descriptor = !path || !*path;
  if (!descriptor) {
    std::shared_ptr<HandleClientFile> dir;
    std::string full = ResolveAtPath(fd, path, &dir);
    if (full.empty()) return -1;
    if (mode != 2 && dir && IsFaking(dir)) {
      Selection s = selector_.Select(full.c_str(), kUriStrict, false);
      if (s.fs && s.fs != selector_.GetLocalClientFS()) {
        mode = mode != 0 ? kSelLocalOrFollow : kSelStrictNoRoot;
      }
    }
    ClientFS* fs = nullptr;
    std::string resolved =
        SelectClientFSForOp(full.c_str(), mode, settings_->uriMode, settings_->cloud != 0, &fs);
    if (!(settings_->mountMode && HasTwine())) {
      auto open = resolved.empty() ? nullptr : FindOpenHandleByPath(resolved, O_RDONLY, true).handle;
      if (open && open->fd() != fd) {
        fd = open->fd();
        path = nullptr;
        descriptor = true;
      }
    }
  }
  // A cloud descriptor's permission walk is SetAttributes' own, on the
  // handle's name: walking here as well would stat every component twice.
  if (descriptor) AdoptInheritedHandle(fd, -1);
  AttributeChange change;
  struct timespec now {};
  if (!times || times[0].tv_nsec == UTIME_NOW || times[1].tv_nsec == UTIME_NOW) {
    clock_gettime(CLOCK_REALTIME, &now);
  }
  auto setTime = [&](const struct timespec* t, int64_t* seconds, uint32_t* nanoseconds) {
    const struct timespec& v = !t || t->tv_nsec == UTIME_NOW ? now : *t;
    *seconds = v.tv_sec;
    *nanoseconds = uint32_t(v.tv_nsec);
  };
  if (!times || times[0].tv_nsec != UTIME_OMIT) {
    setTime(times ? &times[0] : nullptr, &change.atimeSeconds, &change.atimeNanoseconds);
  }
  if (!times || times[1].tv_nsec != UTIME_OMIT) {
    setTime(times ? &times[1] : nullptr, &change.mtimeSeconds, &change.mtimeNanoseconds);
  }
  int rc = SetAttributes(fd, path, change, mode, accessWord);
  if (rc != 0 && errno == EPERM && (accessWord & kPermWrite)) errno = EACCES;
  return rc;
}

int AlternateFS::Chmod(int dirfd, const char* path, mode_t mode, int selMode) {
  AttributeChange change;
  change.mode = int32_t(mode);
  return SetAttributes(dirfd, path, change, selMode, kPermOwnership);
}

// Nothing to change still needs the name to resolve, as the C library's
// lookup does: a folder that may not be searched answers EACCES, a missing
// name ENOENT. A descriptor has nothing left to check.
int AlternateFS::ChownNothing(int dirfd, const char* path, int selMode) {
  if (!path || !*path) return 0;
  std::string full = ResolveAtPath(dirfd, path, nullptr);
  if (full.empty()) return -1;
  struct stat record;
  return Stat(full.c_str(), &record, selMode == kSelNoFollow ? 1 : 0);
}

int AlternateFS::Chown(int dirfd, const char* path, uid_t uid, gid_t gid, int selMode) {
  if (uid == uid_t(-1) && gid == gid_t(-1)) return ChownNothing(dirfd, path, selMode);
  AttributeChange change;
  if (uid != uid_t(-1)) change.uid = int32_t(uid);
  if (gid != gid_t(-1)) change.gid = int32_t(gid);
  return SetAttributes(dirfd, path, change, selMode, kPermOwnership);
}

int AlternateFS::Access(const char* path, int mode, int statFlags, bool checkPath, bool effective,
                        const struct stat* record) {
  uid_t uid = effective ? geteuid() : getuid();
  struct stat st;
  if (!record) {
    if (Stat(path, &st, statFlags, nullptr, nullptr, nullptr, nullptr, checkPath) == -1) return -1;
    record = &st;
  }
  if (mode == 0) return 0;
  // Root may execute only what somebody may execute, as the kernel rules.
  if (uid == 0 && (mode & X_OK) && !S_ISDIR(record->st_mode) && !(record->st_mode & 0111)) {
    errno = EACCES;
    return -1;
  }
  // R_OK, W_OK and X_OK are the walk's read, write and search bits.
  return PathPermissionCheck::CheckBits(*record, mode & kPermAccessBits, uid);
}
