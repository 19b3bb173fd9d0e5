// The manager's operations on Twine files whose form (local or migrated)
// decides what they do, and the program-lock emulation on lock bytes.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/CloudLog.h"
#include "common/SyncPoint.h"
#include "libc/RealFunctions.h"
#include "twine/ErrnoKeeper.h"
#include "twine/HandledResult.h"
#include "twine/LocalDescriptors.h"
#include "twine/LockBytes.h"
#include "twine/ShadowFile.h"
#include "twine/TTFSSynchronizerManager.h"

namespace twine {

namespace {

constexpr off_t kFlockByte = 7;
constexpr off_t kRecordLockShift = 9;

// A request's start from SEEK_SET, as the lock bytes are counted.
bool ToSeekSet(int fd, struct flock* l) {
  off_t base = 0;
  if (l->l_whence == SEEK_CUR) {
    base = real_lseek(fd, 0, SEEK_CUR);
    if (base < 0) return false;
  } else if (l->l_whence == SEEK_END) {
    struct stat st;
    if (real_fstat(fd, &st) != 0) return false;
    base = st.st_size;
  } else if (l->l_whence != SEEK_SET) {
    errno = EINVAL;
    return false;
  }
  l->l_start += base;
  l->l_whence = SEEK_SET;
  return true;
}

bool IsQuery(int command) { return command == F_GETLK || command == F_OFD_GETLK; }

// A migrated file's shadow onto a local file's name. The local file steps
// aside first: a shadow beside a local file under the same name loses to
// it, and the next start takes such a shadow for a leftover and removes
// its object. Killed after the first step, the source is whole and the
// next start puts the target back; after the second, the data is under
// the new name and the next start removes the old target.
int MoveShadowOntoFile(const std::string& to, const std::string& fromShadow, const std::string& toShadow) {
  struct stat st;
  if (real_lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  const std::string aside = AsidePathBeside(to);
  bool moved = real_rename(to.c_str(), aside.c_str()) == 0;
  if (!moved && errno != ENOENT) return -1;
  if (moved) tavo::SyncPoint("twine.rename.target-aside");
  if (real_rename(fromShadow.c_str(), toShadow.c_str()) != 0) {
    ErrnoKeeper keep;
    if (moved && real_rename(aside.c_str(), to.c_str()) != 0)
      CloudLogPrintf(LOG_WARNING, "TTFS: Rename could not put back %s errno:%d", to.c_str(), errno);
    return -1;
  }
  tavo::SyncPoint("twine.rename.shadow-moved");
  if (moved) (void)real_unlink(aside.c_str());  // a failure leaves it to the next start
  return 0;
}

}  // namespace

// --- registration -----------------------------------------------------------------

bool TTFSSynchronizerManager::RegisterFD(const std::string& path, int64_t index, int fd, ClientFile* file) {
  auto s = GetOrAddSynchronizer(path, false);
  if (!s) return false;
  CloudLogPrintf(LOG_TRACE, "TTFS: RegisterFD %s index:%d fd:%d", path.c_str(), static_cast<int>(index), fd);
  if (!s->RegisterFD(index, fd, file)) return false;
  RegisterFD(fd, std::move(s));
  return true;
}

bool TTFSSynchronizerManager::ReopenHandles(const std::string& path) {
  if (path.empty() || path.back() == '/') return false;
  auto s = GetOrAddSynchronizer(path, true);
  bool reopened = false;
  for (int fd : s->ListFDs()) {
    int flags = s->GetFlags(fd);
    if (!s->CheckForReopening(fd)) continue;
    s->RemoveHandleForFD(fd);
    TTFSSynchronizer::OpenResult r = s->AcquireOpenHandle(flags);  // forced or not, it is registered
    if (r.ok && s->RegisterFD(r.index, fd, nullptr)) reopened = true;
  }
  return reopened;
}

int TTFSSynchronizerManager::Close(int fd, int64_t size) {
  auto s = HandleWithFD(fd);
  if (!s) return 0;
  bool reader = s->IsReader(fd);
  CloudLogPrintf(LOG_TRACE, "TTFS: Close %d", fd);
  if (s->state() == TTFSSynchronizer::kMigrated) {
    if (reader)
      s->UpdateAccessTime();
    else
      (void)UpdateShadowStruct(s->path(), MakeShadowStruct(-1, size));  // logged there; the close stands
  }
  s->RemoveHandleForFD(fd);
  {
    std::lock_guard<std::recursive_mutex> g(stateMutex_);
    std::lock_guard<std::recursive_mutex> inner(s->stateMutex());
    auto it = registry_.find(s->path());
    bool keep = s->locked() || s->migrating() || s->migrateBackState.load() != TTFSSynchronizer::kIdle ||
                s->handleCount() != 0 || (s->deletePending.load() && s->IsLockedByOthers(kReaderByte, kFirstWriterByte));
    if (!keep && it != registry_.end() && it->second->synchronizer == s) {
      CloudLogPrintf(LOG_TRACE, "TTFS: removing synchronizer: %s %s %s", s->path().c_str(), s->cloudUri().c_str(),
                     s->shadowPath().c_str());
      registry_.erase(it);
    }
    descriptors_.erase(fd);
  }
  s->RelockReaderIfLocal();
  CloseHeldBackDescriptors();  // the program's descriptor they waited for may be this one
  return 0;
}

// --- rename -------------------------------------------------------------------------

void TTFSSynchronizerManager::MoveEntry(const std::string& from, const std::string& to, TTFSSynchronizer& f,
                                        TTFSSynchronizer& t) {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  auto source = registry_.find(from);
  auto target = registry_.find(to);
  if (target != registry_.end() && &t != &f &&
      (t.handleCount() != 0 || t.IsLockedByOthers(kReaderByte, kFirstWriterByte)))
    retired_.push_back(target->second);
  std::shared_ptr<TTFSSynchronizerWithTimestamp> entry = source != registry_.end() ? source->second : nullptr;
  f.Rebind(to, ShadowPathFor(to));
  if (entry) {
    registry_.erase(from);
    registry_[to] = entry;
  }
}

int64_t TTFSSynchronizerManager::Rename(const std::string& from, const std::string& to) {
  if (from == to) return kNotHandled;
  auto f = GetOrAddSynchronizer(from, true);
  auto t = GetOrAddSynchronizer(to, true);
  // The forms first, so that each lock lands on the file's present form;
  // a name that does not exist yet has nothing to lock, and goes on.
  (void)t->IsMigrated();
  // Another process reading or writing a migrated name keeps its handle on
  // the object the shadow names; the file comes back first so that it goes
  // on with the local file under whichever name. Done before the locks
  // below: the runner serving the migrate-back takes the operation mutex.
  if (f->IsMigrated() && f->IsLockedByOthers(kReaderByte, kFirstWriterByte)) {
    CloudLogPrintf(LOG_TRACE, "TTFS: Rename object:%s -> file/object:%s source foreign users", from.c_str(),
                   to.c_str());
    (void)f->ForceMigrateToFile(0, true);  // still migrated: the rename below moves the object's shadow
  }
  if (f->IsMigrated() && t->IsMigrated() && t->IsLockedByOthers(kReaderByte, kFirstWriterByte)) {
    CloudLogPrintf(LOG_TRACE, "TTFS: Rename object:%s -> object:%s target foreign users", from.c_str(), to.c_str());
    (void)t->ForceMigrateToFile(0, true);
  }
  // Taken in path order, so two renames of the same pair cannot wait on each other.
  bool fromFirst = from < to;
  TTFSSynchronizer::AutoLock first(fromFirst ? f : t);
  TTFSSynchronizer::AutoLock second(fromFirst ? t : f);
  const bool fMigrated = f->IsMigrated();
  const bool tMigrated = t->IsMigrated();
  int rc;
  if (!fMigrated && !tMigrated) {
    CloudLogPrintf(LOG_TRACE, "TTFS: Rename file:%s -> file:%s", from.c_str(), to.c_str());
    rc = real_rename(from.c_str(), to.c_str());
  } else if (!fMigrated) {
    CloudLogPrintf(LOG_TRACE, "TTFS: Rename file:%s -> object:%s", from.c_str(), to.c_str());
    rc = t->ReplaceWith(from, "");
  } else if (tMigrated) {
    CloudLogPrintf(LOG_TRACE, "TTFS: Rename object:%s -> object:%s", from.c_str(), to.c_str());
    rc = t->ReplaceWith(f->path(), f->shadowPath());
  } else {
    CloudLogPrintf(LOG_TRACE, "TTFS: Rename object:%s -> file:%s", from.c_str(), to.c_str());
    // A shadow left beside the target by a killed step goes first, so that
    // the target's shadow name stands only for the moved file (see the next start).
    if (HasShadow(to)) {
      RemoveStaleShadow(to);
      if (HasShadow(to)) (void)real_unlink(t->shadowPath().c_str());  // its object could not go: it stays unnamed
    }
    rc = MoveShadowOntoFile(to, f->shadowPath(), t->shadowPath());
  }
  if (rc == 0) {
    ErrnoKeeper keep;
    MoveEntry(from, to, *f, *t);
  }
  return Handled(rc);
}

// --- truncate, status ---------------------------------------------------------------

int64_t TTFSSynchronizerManager::Truncate(const std::string& path, int64_t length, ClientFS* cloud) {
  CloudLogPrintf(LOG_TRACE, "TTFS: Truncate %s", path.c_str());
  auto s = GetOrAddSynchronizer(path, true);
  if (!s) return kNotHandled;
  // A migrated file's header gets the new size in the synchroniser's step.
  return Handled(s->Truncate(-1, length, cloud));
}

int64_t TTFSSynchronizerManager::TruncateFD(int fd, int64_t length, ClientFS* cloud) {
  CloudLogPrintf(LOG_TRACE, "TTFS: Truncate %d", fd);
  auto s = HandleWithFD(fd);
  if (!s) return kNotHandled;
  int rc = s->Truncate(fd, length, cloud);
  if (rc == 0) (void)UpdateShadowStructForFD(fd, MakeShadowStruct(-1, length));  // logged there; the truncate stands
  return Handled(rc);
}

bool TTFSSynchronizerManager::UpdateShadowStructForFD(int fd, const ShadowStruct& request) {
  ErrnoKeeper keep;
  CloudLogPrintf(LOG_TRACE, "TTFS:UpdateShadowStruct %d", fd);
  auto s = HandleWithFD(fd);
  return s && UpdateShadowStruct(s->path(), request);
}

bool TTFSSynchronizerManager::HasShadow(const std::string& path) const {
  ErrnoKeeper keep;
  std::string shadow = ShadowPathFor(path);
  struct stat st;
  return !shadow.empty() && real_lstat(shadow.c_str(), &st) == 0;
}

int TTFSSynchronizerManager::Statvfs(const std::string& path, struct statvfs* buf) {
  auto s = GetOrAddSynchronizer(path, true);
  { TTFSSynchronizer::AutoLock wait(s); }  // a migrate-back under way finishes first
  return real_statvfs(HasShadow(path) ? s->shadowPath().c_str() : path.c_str(), buf);
}

// --- program locks ------------------------------------------------------------------

bool TTFSSynchronizerManager::Preflock(int fd) {
  CloudLogPrintf(LOG_TRACE, "TTFS: Preflock %d", fd);
  auto s = HandleWithFD(fd);
  if (!s) return true;
  CloudLogPrintf(LOG_TRACE, "TTFS: PreLock %s", s->path().c_str());
  ErrnoKeeper keep;
  return s->ForceMigrateToFile(0, false);
}

bool TTFSSynchronizerManager::PreLock(int fd, const struct flock& request) {
  CloudLogPrintf(LOG_TRACE, "TTFS: PreLock %d type:%d start:%ld len:%ld", fd, request.l_type,
                 static_cast<long>(request.l_start), static_cast<long>(request.l_len));
  if (request.l_type == F_UNLCK) return true;
  return Preflock(fd);
}

// flock on a Twine file: an open-file-description lock on byte 7, shared
// or exclusive as asked, so that LOCK_EX excludes LOCK_SH holders of other
// opens and waits for them unless LOCK_NB. Byte 8 stays free.
int64_t TTFSSynchronizerManager::FlockEmulation(int fd, int operation) {
  CloudLogPrintf(LOG_TRACE, "TTFS: flock %d operation:%d", fd, operation);
  struct flock l{};
  l.l_whence = SEEK_SET;
  l.l_start = kFlockByte;
  l.l_len = 2;
  int command = F_OFD_SETLK;
  switch (operation & ~LOCK_NB) {
    case LOCK_UN:
      l.l_type = F_UNLCK;
      break;
    case LOCK_SH:
    case LOCK_EX:
      l.l_type = (operation & LOCK_EX) ? F_WRLCK : F_RDLCK;
      l.l_len = 1;
      if (!(operation & LOCK_NB)) command = F_OFD_SETLKW;
      break;
    default:
      errno = EINVAL;
      return Handled(-1);
  }
  int rc;
  do rc = real_fcntl(fd, command, reinterpret_cast<long>(&l));
  while (rc != 0 && errno == EINTR && command == F_OFD_SETLKW);
  if (rc != 0 && (errno == EAGAIN || errno == EACCES)) errno = EWOULDBLOCK;
  CloudLogPrintf(LOG_TRACE, "TTFS: flock %d rv=%d errno=%d", fd, rc, rc == 0 ? 0 : errno);
  return Handled(rc);
}

int64_t TTFSSynchronizerManager::Lock(int fd, int command, struct flock* request) {
  struct flock l = *request;
  if (!ToSeekSet(fd, &l)) return Handled(-1);
  if (l.l_start < 0) {
    errno = EINVAL;
    return Handled(-1);
  }
  l.l_start += kRecordLockShift;
  int rc = real_fcntl(fd, command, reinterpret_cast<long>(&l));
  CloudLogPrintf(LOG_TRACE, "TTFS: Lock %d type:%d start:%ld len:%ld rv:%d", fd, l.l_type,
                 static_cast<long>(l.l_start), static_cast<long>(l.l_len), rc);
  if (rc == 0 && IsQuery(command)) {
    // The answer in the program's byte numbers; a conflicting lock that
    // begins among the lock bytes is reported from byte 0.
    request->l_type = l.l_type;
    if (l.l_type != F_UNLCK) {
      request->l_whence = SEEK_SET;
      off_t start = l.l_start - kRecordLockShift;
      off_t len = l.l_len;
      if (start < 0) {
        if (len != 0) len = len + start > 0 ? len + start : 1;
        start = 0;
      }
      request->l_start = start;
      request->l_len = len;
      request->l_pid = l.l_pid;
    }
  }
  return Handled(rc);
}

}  // namespace twine
