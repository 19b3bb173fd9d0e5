#include "twine/TTFSSynchronizer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "clientfs/ClientFS.h"
#include "clientfs/ClientFile.h"
#include "common/CloudLog.h"
#include "common/SyncPoint.h"
#include "libc/RealFunctions.h"
#include "twine/CopyBack.h"
#include "twine/CloudPath.h"
#include "twine/ErrnoKeeper.h"
#include "twine/LocalDescriptors.h"
#include "twine/LockBytes.h"
#include "twine/ShadowFile.h"
#include "twine/TTFSSynchronizerManager.h"

namespace twine {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr int64_t kForeignUsersWaitSeconds = 60;
// How long a request handed to the folder's server may stay unserved.
constexpr int64_t kHandOffWaitMs = 60000;

}  // namespace

// --- AutoLock ----------------------------------------------------------

TTFSSynchronizer::AutoLock::AutoLock(std::shared_ptr<TTFSSynchronizer> owner) : owner_(std::move(owner)) {
  // The operation mutex first: within a process one operation at a time
  // holds the status byte, so one that waits for other processes can let
  // it go for a while (AcquireOpenHandle) without another thread keeping it.
  owner_->operationMutex_.lock();
  status_ = owner_->HoldStatus(true);
  if (!status_) {
    owner_->operationMutex_.unlock();
    return;
  }
  locked_ = true;
  owner_->locked_ = true;
}

TTFSSynchronizer::AutoLock::~AutoLock() {
  if (!locked_) return;
  ErrnoKeeper keep;
  owner_->DropStatus();
  owner_->locked_ = false;
  owner_->operationMutex_.unlock();
}

TTFSSynchronizer::MigrationHold::MigrationHold(std::shared_ptr<TTFSSynchronizer> owner) : owner_(std::move(owner)) {
  owner_->operationMutex_.lock();
  owner_->migrating_ = true;
}

TTFSSynchronizer::MigrationHold::~MigrationHold() {
  ErrnoKeeper keep;
  // With handles open the worker left the file alone, and their lock bytes
  // live on these descriptors.
  std::unique_lock<std::recursive_mutex> g(owner_->stateMutex_);
  if (owner_->handles_.empty()) {
    owner_->CloseFileLocked();
    owner_->CloseShadow();
    owner_->cloudUri_ = owner_->manager_ ? owner_->manager_->CloudFromPath(owner_->path_) : "";
    owner_->state_ = kUnknown;
  }
  g.unlock();
  owner_->migrating_ = false;
  owner_->operationMutex_.unlock();
}

// --- life --------------------------------------------------------------

TTFSSynchronizer::TTFSSynchronizer(std::string path, std::string shadowPath, bool migrator, ClientFS* cloudFS,
                                   TTFSSynchronizerManager* manager)
    : migrator_(migrator),
      manager_(manager),
      path_(std::move(path)),
      shadowPath_(std::move(shadowPath)),
      cloudFS_(cloudFS) {}

TTFSSynchronizer::~TTFSSynchronizer() {
  ErrnoKeeper keep;
  CloudLogPrintf(LOG_TRACE, "TTFS: ~TTFSSynchronizer path:%s %p", path_.c_str(), static_cast<void*>(this));
  CloseShadow();
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  CloseFileLocked();
}

void TTFSSynchronizer::CloseFileLocked() {
  if (fileFd_ < 0) return;
  CloudLogPrintf(LOG_TRACE, "TTFS: file closed %s %d", path_.c_str(), fileFd_);
  // Its lock bytes end here; the descriptor itself may have to wait for
  // the program's own descriptor of the file (LocalDescriptors.h).
  CloseLocalDescriptor(fileFd_);
  {
    std::lock_guard<std::mutex> s(statusMutex_);
    if (statusFd_ == fileFd_) statusFd_ = -1;  // its locks ended with the close
  }
  fileFd_ = -1;
}

std::string TTFSSynchronizer::cloudUri() {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  return cloudUri_;
}

struct stat TTFSSynchronizer::savedStatus() {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  return stat_;
}

size_t TTFSSynchronizer::handleCount() {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  return handles_.size();
}

int TTFSSynchronizer::shadowFd() {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  return shadowFd_;
}

// --- descriptors and lock bytes ------------------------------------------

bool TTFSSynchronizer::OpenShadow() {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  if (shadowFd_ >= 0) return true;
  shadowFd_ = real_open(shadowPath_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  // The shadow carries the file's own mode: a user who may only read the
  // file reads its shadow too (shared lock bytes only).
  if (shadowFd_ < 0 && errno == EACCES)
    shadowFd_ = real_open(shadowPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (shadowFd_ >= 0)
    CloudLogPrintf(LOG_TRACE, "TTFS: Shadow opened %s %d", shadowPath_.c_str(), shadowFd_);
  else
    CloudLogPrintf(LOG_TRACE, "TTFS: failed to open Shadow %s", shadowPath_.c_str());
  return shadowFd_ >= 0;
}

bool TTFSSynchronizer::OpenFile() {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  if (shadowFd_ >= 0) {
    // A shadow left open from before a migrate-back names nothing now.
    struct stat st;
    if (real_lstat(path_.c_str(), &st) != 0) return false;
    CloseShadow();
  }
  if (fileFd_ >= 0) return true;
  fileFd_ = real_open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fileFd_ >= 0)
    CloudLogPrintf(LOG_TRACE, "TTFS: file opened %s %d", path_.c_str(), fileFd_);
  else
    CloudLogPrintf(LOG_TRACE, "TTFS: failed to open file %s", path_.c_str());
  return fileFd_ >= 0;
}

bool TTFSSynchronizer::CloseShadow() {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  std::lock_guard<std::mutex> s(shadowMutex_);
  if (shadowFd_ < 0) return false;
  CloudLogPrintf(LOG_TRACE, "TTFS: Shadow closed %s %d", shadowPath_.c_str(), shadowFd_);
  real_close(shadowFd_);
  {
    std::lock_guard<std::mutex> st(statusMutex_);
    if (statusFd_ == shadowFd_) statusFd_ = -1;
  }
  shadowFd_ = -1;
  return true;
}

int TTFSSynchronizer::LockFd() {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  if (state_ == kLocal) return (fileFd_ >= 0 || OpenFile()) ? fileFd_ : -1;
  return (shadowFd_ >= 0 || OpenShadow()) ? shadowFd_ : -1;
}

bool TTFSSynchronizer::Acquire(off_t first, off_t last, bool wait, bool shared) {
  ErrnoKeeper keep;
  int fd = LockFd();
  if (fd < 0) return false;
  if (first == -1 && last == -1) return true;
  if (LockRange(fd, first, last, wait, shared)) return true;
  CloudLogPrintf(LOG_WARNING, "TTFS: acquire error %d-%d wait:%d shared:%d %s errno %d fd:%d", static_cast<int>(first),
                 static_cast<int>(last), wait, shared, state_ == kLocal ? path_.c_str() : shadowPath_.c_str(), errno,
                 fd);
  return false;
}

bool TTFSSynchronizer::IsLockedByOthers(off_t first, off_t last) {
  ErrnoKeeper keep;
  if (LockFd() < 0) return false;
  int fd = shadowFd();
  return fd >= 0 && LockedElsewhere(fd, first, last - first + 1);
}

void TTFSSynchronizer::Release(off_t first, off_t last) {
  int fd = shadowFd();
  if (fd >= 0) UnlockRange(fd, first, last);
}

bool TTFSSynchronizer::HoldStatus(bool wait) {
  int fd = LockFd();
  std::lock_guard<std::mutex> g(statusMutex_);
  if (statusHolders_ == 0 && !migrateBackHeld_) {
    if (fd < 0) return false;
    if (!LockRange(fd, kStatusByte, kStatusByte, wait, true)) {
      CloudLogPrintf(LOG_WARNING, "TTFS: acquire error %d-%d wait:%d shared:%d %s errno %d fd:%d", 4, 4, wait, 1,
                     state_ == kLocal ? path_.c_str() : shadowPath_.c_str(), errno, fd);
      return false;
    }
    statusFd_ = fd;
  }
  ++statusHolders_;
  return true;
}

bool TTFSSynchronizer::MigrateBackHeldHere() {
  std::lock_guard<std::mutex> g(statusMutex_);
  return migrateBackHeld_;
}

void TTFSSynchronizer::DropStatus() {
  std::lock_guard<std::mutex> g(statusMutex_);
  if (statusHolders_ == 0) return;
  if (--statusHolders_ == 0 && !migrateBackHeld_ && statusFd_ >= 0) {
    UnlockRange(statusFd_, kStatusByte, kStatusByte);
    statusFd_ = -1;
  }
}

int TTFSSynchronizer::SuspendStatus() {
  std::lock_guard<std::mutex> g(statusMutex_);
  int count = statusHolders_;
  if (count > 0 && !migrateBackHeld_ && statusFd_ >= 0) {
    UnlockRange(statusFd_, kStatusByte, kStatusByte);
    statusFd_ = -1;
  }
  statusHolders_ = 0;
  return count;
}

bool TTFSSynchronizer::ResumeStatus(int count) {
  if (count == 0) return true;
  if (!HoldStatus(true)) return false;
  std::lock_guard<std::mutex> g(statusMutex_);
  statusHolders_ += count - 1;
  return true;
}

void TTFSSynchronizer::RetakeHeldBytes(int fd) {
  if (readerLock >= 0) (void)LockRange(fd, kReaderByte, kReaderByte, false, true);
  int w = writerLock.load();
  if (w >= 0) (void)LockRange(fd, w, w, false, w == kSecondWriterByte);
  std::lock_guard<std::mutex> g(statusMutex_);
  if (statusHolders_ > 0 && !migrateBackHeld_) (void)LockRange(fd, kStatusByte, kStatusByte, false, true);
}

// --- state -------------------------------------------------------------

bool TTFSSynchronizer::IsMigrated() {
  ErrnoKeeper keep;
  const int before = state_.load();
  struct stat st;
  // The local file wins: a shadow beside it is a step of a migration or a
  // copy-back that has not finished (or was killed), never the truth.
  if (real_lstat(path_.c_str(), &st) == 0 || real_lstat(shadowPath_.c_str(), &st) != 0) {
    state_ = kLocal;
    return false;
  }
  if (!OpenShadow()) {
    CloudLogPrintf(LOG_WARNING, "TTFS: open shadow %s %d", path_.c_str(), errno);
    state_ = kLocal;
    return false;
  }
  state_ = kMigrated;
  bool held = HoldStatus(true);
  bool migrated = held && !IsLockedByOthers(kDeleteByte, kDeleteByte) && !deletePending;
  if (held) DropStatus();
  state_ = migrated ? kMigrated : kLocal;
  if (migrated) {
    // The URI is read when the file is first seen migrated, and again
    // after it was seen local: a later migration names a new object.
    std::lock_guard<std::recursive_mutex> g(stateMutex_);
    if (cloudUri_.empty() || before == kLocal) cloudUri_ = manager_ ? manager_->CloudFromPath(path_) : "";
  }
  return migrated;
}

TTFSSynchronizer::OpenResult TTFSSynchronizer::AddOpenHandle(int kind, int flags) {
  ErrnoKeeper keep;
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  if ((kind == kReader || state_ == kLocal) && readerLock == -1) {
    if (Acquire(kReaderByte, kReaderByte, false, true)) {
      readerLock = kReaderByte;
      CloudLogPrintf(LOG_TRACE, "TTFS: Locked reader %s", path_.c_str());
    } else {
      CloudLogPrintf(LOG_WARNING, "TTFS: AddOpenHandle failed to lock reader %s", path_.c_str());
      return {};
    }
  } else if (kind == kWriter && writerLock == -1) {
    if (state_ == kMigrated && Acquire(kFirstWriterByte, kFirstWriterByte, false, false)) {
      writerLock = kFirstWriterByte;
      CloudLogPrintf(LOG_TRACE, "TTFS: Locked first writer %s", path_.c_str());
    } else if (Acquire(kSecondWriterByte, kSecondWriterByte, false, true)) {
      writerLock = kSecondWriterByte;
      CloudLogPrintf(LOG_TRACE, "TTFS: Locked secondary writer %s", path_.c_str());
    } else {
      CloudLogPrintf(LOG_WARNING, "TTFS: AddOpenHandle failed to lock writer %s", path_.c_str());
      return {};
    }
  }
  (kind == kReader ? readers_ : writers_)++;
  int64_t index = ++nextHandle_;
  Handle h;
  h.index = index;
  h.flags = flags;
  h.stateAtRegistration = state_;
  h.kind = kind;
  handles_[index] = h;
  CloudLogPrintf(LOG_TRACE, "TTFS: AddOpenHandle %s handle count=%lu readers: %d writers: %d", path_.c_str(),
                 static_cast<unsigned long>(handles_.size()), static_cast<int>(readers_), static_cast<int>(writers_));
  return {true, index, false};
}

TTFSSynchronizer::OpenResult TTFSSynchronizer::AcquireOpenHandle(int flags) {
  const int kind = (flags & 3) != 0 ? kWriter : kReader;
  flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
  if (state_ == kUnknown) {
    // Not looked at yet: a local file under the name decides, as in
    // IsMigrated, so that the status byte below lands on it (the shadow
    // it would look for first is not there). Its descriptor serves the
    // handle's lock bytes below anyway. An open shadow may carry another
    // thread's status byte: then the AutoLock decides.
    std::lock_guard<std::recursive_mutex> g(stateMutex_);
    if (state_ == kUnknown && shadowFd_ < 0 && OpenFile()) state_ = kLocal;
  }
  AutoLock lock(shared_from_this());
  // Held, the status byte keeps the file's form as the wait below last saw it.
  bool migrated = true;
  if (!WaitForMigrateBack(&migrated)) return {};
  if (!lock.locked()) migrated = IsMigrated();
  if (!migrated) {
    if (!OpenFile()) return {};
    OpenResult result = AddOpenHandle(kind, flags);
    result.local = result.ok;
    return result;
  }
  if (!OpenShadow()) return {};
  state_ = kMigrated;
  OpenResult result = AddOpenHandle(kind, flags);
  if (!result.ok) return result;
  const off_t from = kind == kWriter ? kReaderByte : kSecondWriterByte;
  bool force = false;
  for (;;) {
    if (!IsMigrated() || !IsLockedByOthers(from, kFirstWriterByte)) break;
    result.forced = true;
    if (Acquire(kFirstWriterByte, kFirstWriterByte, false, false)) {
      force = true;
      break;
    }
    // Another process forces the file back: let its migrate-back have the
    // status byte while this one waits.
    tavo::SyncPoint("twine.open.waits");
    int held = SuspendStatus();
    std::this_thread::sleep_for(kPoll);
    if (!ResumeStatus(held)) break;
  }
  bool local = true;
  if (force) {
    CloudLogPrintf(LOG_TRACE, "TTFS: AddOpenHandle force migrate %s", path_.c_str());
    local = ForceMigrateToFile(0, false);
    Release(kFirstWriterByte, kFirstWriterByte);
  }
  if (result.forced) {
    int e = errno;
    RemoveHandle(result.index);
    if (!local) {
      errno = e;
      return {};
    }
  }
  return result;
}

bool TTFSSynchronizer::RegisterFD(int64_t index, int fd, ClientFile* file) {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  auto it = handles_.find(index);
  if (fd == -1 || it == handles_.end()) return false;
  it->second.fd = fd;
  it->second.file = file;
  handleByFd_[fd] = index;
  CloudLogPrintf(LOG_TRACE, "TTFS: registered index %d fd:%d flags:%o", static_cast<int>(index), fd, it->second.flags);
  return true;
}

bool TTFSSynchronizer::RemoveHandle(int64_t index) {
  ErrnoKeeper keep;
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  auto it = handles_.find(index);
  // A handle registered on the local file kept it local (its reader byte
  // holds the migration off); any other looks at the file's form afresh.
  if (it == handles_.end() || it->second.stateAtRegistration != kLocal || state_ != kLocal) (void)IsMigrated();
  if (it == handles_.end()) return false;
  const Handle h = it->second;
  if (h.kind == kReader) {
    --readers_;
    CloudLogPrintf(LOG_TRACE, "TTFS: Removed reader %s handle = %d with fd=%d", path_.c_str(), static_cast<int>(index),
                   h.fd);
    if (readers_ == 0 && readerLock != -1) {
      Release(readerLock, readerLock);
      CloudLogPrintf(LOG_TRACE, "TTFS: Removed reader %s lock = %d with fd=%d", path_.c_str(), readerLock.load(), h.fd);
      readerLock = -1;
    }
  } else {
    --writers_;
    CloudLogPrintf(LOG_TRACE, "TTFS: Removed writer %s handle = %d with fd=%d", path_.c_str(), static_cast<int>(index),
                   h.fd);
    if (writers_ == 0 && writerLock != -1) {
      Release(writerLock, writerLock);
      CloudLogPrintf(LOG_TRACE, "TTFS: Removed %s writer lock = %d with fd=%d", path_.c_str(), writerLock.load(), h.fd);
      writerLock = -1;
    }
  }
  if (h.fd != -1) handleByFd_.erase(h.fd);
  handles_.erase(it);
  CloudLogPrintf(LOG_TRACE, "TTFS: RemoveHandle %s handle count=%lu readers: %d writers: %d", path_.c_str(),
                 static_cast<unsigned long>(handles_.size()), static_cast<int>(readers_), static_cast<int>(writers_));
  if (handles_.empty()) {
    RemoveCloudCopyIfUnused();
    // The status byte of a running operation lives on its descriptor.
    bool statusHeld;
    {
      std::lock_guard<std::mutex> s(statusMutex_);
      statusHeld = statusHolders_ > 0 || migrateBackHeld_;
    }
    if (!statusHeld) {
      CloseShadow();
      CloseFileLocked();
    }
  }
  return true;
}

bool TTFSSynchronizer::RemoveHandleForFD(int fd) {
  AutoLock lock(shared_from_this());
  int64_t index;
  {
    std::lock_guard<std::recursive_mutex> g(stateMutex_);
    auto it = handleByFd_.find(fd);
    if (it == handleByFd_.end()) return false;
    index = it->second;
  }
  return RemoveHandle(index);
}

int64_t TTFSSynchronizer::HandleWithFD(int fd) {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  auto it = handleByFd_.find(fd);
  if (it == handleByFd_.end()) {
    CloudLogPrintf(LOG_TRACE, "TTFS: HandleWithFD %d not found", fd);
    return -1;
  }
  CloudLogPrintf(LOG_TRACE, "TTFS: HandleWithFD %d found index %d", fd, static_cast<int>(it->second));
  return it->second;
}

int TTFSSynchronizer::GetFlags(int fd) {
  CloudLogPrintf(LOG_TRACE, "TTFS: GetFlags %d", fd);
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  int64_t index = HandleWithFD(fd);
  if (index == -1) return -1;
  return handles_[index].flags;
}

std::vector<int> TTFSSynchronizer::ListFDs() {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  std::vector<int> fds;
  for (const auto& [fd, index] : handleByFd_) fds.push_back(fd);
  return fds;
}

bool TTFSSynchronizer::CheckForReopening(int fd) {
  if (!path_.empty() && path_.back() == '/') return false;
  {
    std::lock_guard<std::recursive_mutex> g(stateMutex_);
    auto byFd = handleByFd_.find(fd);
    if (byFd == handleByFd_.end()) return false;
    auto it = handles_.find(byFd->second);
    if (it != handles_.end() && it->second.stateAtRegistration != kMigrated) return false;
  }
  CloudLogPrintf(LOG_TRACE, "TTFS: Check for reopening %d", fd);
  ErrnoKeeper keep;
  (void)WaitForMigrateBack();  // a refused request leaves the file migrated: the answer below says so
  return !IsMigrated() && !deletePending && !IsLockedByOthers(kDeleteByte, kDeleteByte);
}

// --- migrate-back ---------------------------------------------------------

void TTFSSynchronizer::RequestMigrateBack() {
  refused_ = false;
  handedOffAtMs_ = 0;
  migrateBackKind = 2;
  migrateBackState = kRequested;
}

void TTFSSynchronizer::RefuseMigrateBack() {
  refused_ = true;
  migrateBackKind = 0;
  migrateBackState = kIdle;
}

void TTFSSynchronizer::HandOffMigrateBack() {
  handedOffAtMs_ = NowMs();
  migrateBackKind = 0;
  migrateBackState = kUnderWay;
}

bool TTFSSynchronizer::WaitForMigrateBack(bool* migratedNow) {
  bool served = true;
  for (;;) {
    bool migrated = IsMigrated();
    if (migratedNow) *migratedNow = migrated;
    if (migrated) manager_->StartMigrationThreads();
    int state = migrateBackState.load();
    if (state == kIdle) {
      // A request that the runner could neither serve nor hand on.
      if (migrated && refused_.exchange(false)) served = false;
      break;
    }
    if (!migrated) {
      // The local name appears before the finish has removed the object
      // and the shadow; a finish of this process is waited for here (one
      // of another process holds bytes 4-5, which the AutoLock below waits for).
      if (state == kUnderWay && MigrateBackHeldHere()) {
        std::this_thread::sleep_for(kPoll);
        continue;
      }
      migrateBackState = kIdle;
      break;
    }
    int64_t handedOff = handedOffAtMs_.load();
    if (handedOff != 0 && NowMs() - handedOff > kHandOffWaitMs) {
      // Nobody served the request in time: let it lapse, so that a later
      // request starts afresh.
      handedOffAtMs_ = 0;
      migrateBackState = kIdle;
      served = false;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  { AutoLock wait(shared_from_this()); }  // waits for a migrate-back that holds the status byte
  if (!served) errno = EBUSY;
  return served;
}

bool TTFSSynchronizer::ForceMigrateToFile(int kind, bool wait) {
  if (!IsMigrated()) {
    CloudLogPrintf(LOG_TRACE, "TTFS: ForceMigrateToFile aborted, file is not migrated %s", path_.c_str());
    return true;
  }
  manager_->StartMigrationThreads();
  CloudLogPrintf(LOG_TRACE, "TTFS: ForceMigrateToFile start %s", path_.c_str());
  int64_t added = -1;
  if (writerLock != kFirstWriterByte) {
    OpenResult r = AddOpenHandle(kWriter, O_WRONLY);
    if (!r.ok) {
      CloudLogPrintf(LOG_WARNING, "TTFS: ForceMigrateToFile aborted, failed to acquire writer %s", path_.c_str());
      errno = EBUSY;
      return false;
    }
    added = r.index;
  }
  {
    std::lock_guard<std::recursive_mutex> g(stateMutex_);
    // A migrate-back the runner began on its own (this process writes the
    // file while others wait) is waited for, not requested over.
    int idle = kIdle;
    if (migrateBackState.compare_exchange_strong(idle, kRequested)) {
      refused_ = false;
      handedOffAtMs_ = 0;
      migrateBackKind = 2 - kind;
    }
  }
  (void)WaitForMigrateBack();  // the file's form below is the answer
  CloudLogPrintf(LOG_TRACE, "TTFS: ForceMigrateToFile end %s", path_.c_str());
  {
    std::lock_guard<std::recursive_mutex> g(stateMutex_);
    migrateBackKind = 0;
    if (added != -1) RemoveHandle(added);
  }
  bool local = !IsMigrated();
  if (wait && local) {
    auto until = std::chrono::system_clock::now() + std::chrono::seconds(kForeignUsersWaitSeconds);
    while (IsLockedByOthers(kReaderByte, kFirstWriterByte) && std::chrono::system_clock::now() < until)
      std::this_thread::sleep_for(kPoll);
    CloseShadow();
  }
  if (!local) errno = EBUSY;
  return local;
}

bool TTFSSynchronizer::PreLink() {
  ErrnoKeeper keep;
  CloudLogPrintf(LOG_TRACE, "TTFS: PreLink %s", path_.c_str());
  return ForceMigrateToFile(0, false);
}

bool TTFSSynchronizer::RefreshSavedStatus() {
  struct stat st;
  if (real_lstat(shadowPath_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  {
    std::lock_guard<std::recursive_mutex> g(stateMutex_);
    stat_ = st;
  }
  return ReadShadowMode();
}

bool TTFSSynchronizer::ReadShadowMode() {
  ShadowStruct header;
  {
    auto [fd, hold] = manager_->GetShadowFD(*this);
    if (fd < 0 || !ReadShadowStruct(fd, &header)) return false;
  }
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  stat_.st_mode = static_cast<mode_t>(header.mode);
  return true;
}

bool TTFSSynchronizer::BeginMigrateToFile(bool kind1) {
  ErrnoKeeper keep;
  migrateBackState = kUnderWay;
  if (!IsMigrated()) return false;
  int fd = LockFd();
  if (fd < 0) return false;
  {
    std::lock_guard<std::mutex> g(statusMutex_);
    if (!LockRange(fd, kStatusByte, kMigrateBackLast, true, false)) return false;
    migrateBackHeld_ = true;
    statusFd_ = fd;
  }
  if (kind1) (void)LockRange(fd, 0, kDeleteByte, false, false);  // best effort: keeps new users out
  std::string uri = manager_->CloudFromPath(path_);
  if (uri.empty() || !RefreshSavedStatus()) {
    AbandonMigrateBack(kind1);
    return false;
  }
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  cloudUri_ = uri;
  return true;
}

void TTFSSynchronizer::AbandonMigrateBack(bool kind1) {
  int fd = shadowFd();
  {
    std::lock_guard<std::mutex> g(statusMutex_);
    if (fd >= 0 && (migrateBackHeld_ || kind1)) {
      if (kind1) UnlockRange(fd, 0, kDeleteByte);
      if (statusHolders_ > 0)  // back to the shared hold of this process's operations
        (void)LockRange(fd, kStatusByte, kStatusByte, false, true);
      UnlockRange(fd, kMigrateBackLast, kMigrateBackLast);
      if (statusHolders_ == 0) UnlockRange(fd, kStatusByte, kStatusByte);
    }
    migrateBackHeld_ = false;
    if (statusHolders_ == 0) statusFd_ = -1;
  }
  if (kind1 && fd >= 0) RetakeHeldBytes(fd);
  migrateBackState = kIdle;
}

bool TTFSSynchronizer::MigrateToFile(bool kind1) {
  CloudLogPrintf(LOG_TRACE, "TTFS: MigrateToFile %s", path_.c_str());
  {
    // What this process's writers still hold goes to the object first, so
    // the copy sees every byte written.
    std::lock_guard<std::recursive_mutex> g(stateMutex_);
    for (auto& [index, h] : handles_) {
      if (h.kind != kWriter || h.fd == -1 || !h.file) continue;
      CloudLogPrintf(LOG_TRACE, "TTFS: found suitable writer %s", path_.c_str());
      (void)h.file->flush();  // a failed flush shows as a size mismatch below
    }
  }
  bool ok = CopyObjectToFile(*cloudFS_, cloudUri(), path_, savedStatus());
  if (ok)
    state_ = kLocal;
  else
    CloudLogPrintf(LOG_WARNING, "TTFS:MigrateToFile Copy %s %d", path_.c_str(), errno);
  FinishMigrateToFile(ok, ok, kind1);
  if (ok) CloudLogPrintf(LOG_TRACE, "TTFS: finished MigrateToFile: %s %d", path_.c_str(), 1);
  return ok;
}

void TTFSSynchronizer::FinishMigrateToFile(bool copied, bool removeObject, bool kind1) {
  ErrnoKeeper keep;
  if (copied && removeObject) {
    // The local file is whole under its name already; the object goes
    // before the shadow, so that a kill in between leaves a shadow that
    // still names what is left for the next start to clear.
    std::string uri = cloudUri();
    tavo::SyncPoint("twine.finish.copied");
    if (cloudFS_->remove(CloudPathOf(uri).c_str()) == 0) {
      tavo::SyncPoint("twine.finish.object-removed");
      if (real_unlink(shadowPath_.c_str()) == 0)
        CloudLogPrintf(LOG_TRACE, "TTFS: Removed cloud and shadow after migration to file %s %s", uri.c_str(),
                       shadowPath_.c_str());
      RemoveEmptyCloudDirectories(uri);
    } else {
      CloudLogPrintf(LOG_WARNING, "TTFS: unlink object %d", errno);
    }
  }
  AbandonMigrateBack(kind1);
}

void TTFSSynchronizer::Rebind(const std::string& path, const std::string& shadowPath) {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  path_ = path;
  shadowPath_ = shadowPath;
}

bool TTFSSynchronizer::IsReader(int fd) {
  CloudLogPrintf(LOG_TRACE, "TTFS: IsReader %d", fd);
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  auto byFd = handleByFd_.find(fd);
  if (byFd == handleByFd_.end()) return false;
  auto it = handles_.find(byFd->second);
  return it != handles_.end() && (it->second.flags & O_ACCMODE) == O_RDONLY;
}

void TTFSSynchronizer::UpdateAccessTime() {
  ErrnoKeeper keep;
  CloudLogPrintf(LOG_TRACE, "TTFS: UpdateAccessTime %s", path_.c_str());
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  if (shadowFd_ < 0) return;
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  (void)real_futimens(shadowFd_, times);  // an access time is not worth an error
}

void TTFSSynchronizer::RelockReaderIfLocal() {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  if (state_ != kLocal || handleByFd_.empty()) return;
  if (!Acquire(kReaderByte, kReaderByte, false, true)) return;
  readerLock = 1;
  CloudLogPrintf(LOG_TRACE, "TTFS: Relocked reader for local file %s", path_.c_str());
}

// --- delete, replace, truncate --------------------------------------------

int TTFSSynchronizer::Delete() {
  AutoLock lock(shared_from_this());
  if (IsMigrated()) {
    (void)Acquire(kDeleteByte, kDeleteByte, true, false);  // a read-only shadow: others test byte 6 in vain
    CloudLogPrintf(LOG_TRACE, "TTFS: DELETE migrated:%s %s %s", path_.c_str(), cloudUri().c_str(),
                   shadowPath_.c_str());
    deletePending = true;
    if (real_unlink(shadowPath_.c_str()) != 0) {
      int e = errno;
      CloudLogPrintf(LOG_WARNING, "TTFS:unlink shadow %d", e);
      deletePending = false;
      Release(kDeleteByte, kDeleteByte);
      errno = e;
      return -1;
    }
    RemoveCloudCopyIfUnused();
    return 0;
  }
  CloudLogPrintf(LOG_TRACE, "TTFS: DELETE non-migrated:%s", path_.c_str());
  int rc = real_unlink(path_.c_str());
  // A shadow left beside the file by a killed step would otherwise bring
  // the deleted file back.
  if (rc == 0) {
    int e = errno;
    manager_->RemoveStaleShadow(path_);
    errno = e;
  }
  return rc;
}

int TTFSSynchronizer::ReplaceWith(const std::string& sourcePath, const std::string& sourceShadowPath) {
  ErrnoKeeper keep;
  if (!IsMigrated()) {
    // The caller moves a migrated source onto a local target itself.
    if (sourceShadowPath.empty()) return 0;
    keep.saved = EINVAL;
    return -1;
  }
  (void)Acquire(kDeleteByte, kDeleteByte, true, false);
  deletePending = true;
  int rc = 0;
  if (!sourceShadowPath.empty()) {
    // One rename puts the source's shadow in place of the target's, so the
    // name never stands empty; the old shadow stays open here for its locks.
    if (real_rename(sourceShadowPath.c_str(), shadowPath_.c_str()) != 0) {
      CloudLogPrintf(LOG_WARNING, "TTFS:rename shadow %d", errno);
      rc = -1;
    }
  } else if (real_rename(sourcePath.c_str(), path_.c_str()) != 0) {
    CloudLogPrintf(LOG_WARNING, "TTFS:rename path %d", errno);
    rc = -1;
  } else {
    tavo::SyncPoint("twine.replace.file-moved");
    // The local file under the name wins; a stale shadow is a leftover.
    if (real_unlink(shadowPath_.c_str()) != 0) CloudLogPrintf(LOG_WARNING, "TTFS:unlink shadow %d", errno);
  }
  if (rc != 0) {
    keep.saved = errno;
    deletePending = false;
    Release(kDeleteByte, kDeleteByte);
    return -1;
  }
  RemoveCloudCopyIfUnused();
  return 0;
}

int TTFSSynchronizer::Truncate(int fd, int64_t length, ClientFS* cloud) {
  ErrnoKeeper keep;
  OpenResult temp = AcquireOpenHandle(O_WRONLY);
  if (!temp.ok && errno == EBUSY) {
    keep.saved = EBUSY;
    return -1;
  }
  int rc;
  int e = 0;
  {
    AutoLock lock(shared_from_this());
    bool migrated = IsMigrated();
    if (fd == -1) {
      if (migrated) {
        rc = cloud && cloud->truncate(CloudPathOf(cloudUri()).c_str(), length) ? 0 : -1;
        e = errno;
        // The header's size is what stat reports for the file.
        // (a failed update is logged by UpdateShadowStruct; the object is truncated either way)
        if (rc == 0) (void)manager_->UpdateShadowStruct(path_, MakeShadowStruct(-1, length));
        errno = e;
      } else {
        // Not through a link planted under the file's name in a shared folder.
        int local = real_open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        rc = local < 0 ? -1 : real_ftruncate64(local, length);
        CloseLocalDescriptor(local);  // keeps errno, and the program's locks on the file
      }
    } else if (migrated) {
      rc = -1;
      errno = EINVAL;  // a descriptor of the object truncates through its file object
    } else {
      rc = real_ftruncate64(fd, length);
    }
    e = errno;
  }
  if (temp.ok) RemoveHandle(temp.index);
  if (rc != 0) keep.saved = e;
  return rc;
}

void TTFSSynchronizer::GetFileSize(int64_t* size) {
  CloudLogPrintf(LOG_TRACE, "TTFS: GetFileSize %s", path_.c_str());
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  if (writers_ == 0) return;
  for (auto& [index, h] : handles_) {
    if (h.kind != kWriter || h.fd == -1) continue;
    if (!h.file) return;
    *size = h.file->size();
    CloudLogPrintf(LOG_TRACE, "TTFS: getting writer file size %s %ld", path_.c_str(), static_cast<long>(*size));
    return;
  }
}

bool TTFSSynchronizer::RemoveCloudCopyIfUnused() {
  ErrnoKeeper keep;
  if (readerLock != -1) return false;
  int fd = shadowFd();
  // A file last seen local without a shadow open here has no object of
  // this process's to remove (a shadow beside a local file is a leftover
  // that the next start clears).
  if (fd < 0 && state_ != kLocal && OpenShadow()) fd = shadowFd();
  if (fd >= 0 && LockedElsewhere(fd, kReaderByte, 1)) return false;
  if (writerLock != -1) return false;
  if (fd >= 0 && LockedElsewhere(fd, kSecondWriterByte, 2)) return false;
  // The file was deleted or replaced: here, by a process that still holds
  // byte 6, or by one that has gone since (its shadow has no name left).
  struct stat st;
  bool unnamed = fd >= 0 && real_fstat(fd, &st) == 0 && st.st_nlink == 0;
  if (!deletePending && !unnamed && (fd < 0 || !LockedElsewhere(fd, kDeleteByte, 1))) return false;
  std::string uri = cloudUri();
  if (!manager_->UriInCloudRoot(uri)) {
    deletePending = false;
    return false;
  }
  CloudLogPrintf(LOG_TRACE, "TTFS: Removing cloud copy %s of deleted/renamed file %s", uri.c_str(), path_.c_str());
  if (cloudFS_->remove(CloudPathOf(uri).c_str()) != 0) {
    if (errno != ENOENT) CloudLogPrintf(LOG_WARNING, "TTFS: unlink object %d", errno);
  } else
    RemoveEmptyCloudDirectories(uri);
  deletePending = false;
  return true;
}

void TTFSSynchronizer::RemoveEmptyCloudDirectories(const std::string& uri) {
  const std::string& root = manager_->cloudRoot();
  std::string current = uri;
  for (;;) {
    size_t slash = current.rfind('/');
    if (slash == std::string::npos) return;
    current = current.substr(0, slash);
    std::string candidate = current + "/";
    if (candidate.size() <= root.size() || candidate == root) return;
    if (cloudFS_->rmdir(CloudPathOf(candidate).c_str()) != 0) return;
    CloudLogPrintf(LOG_TRACE, "TTFS: Removed directory %s root %s", candidate.c_str(), root.c_str());
  }
}

}  // namespace twine
