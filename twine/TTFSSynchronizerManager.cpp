#include "twine/TTFSSynchronizerManager.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

#include "clientfs/ClientFS.h"
#include "common/CloudLog.h"
#include "common/ThreadPool.h"
#include "libc/RealFunctions.h"
#include "twine/LockBytes.h"
#include "twine/MigrationWorker.h"

namespace twine {

namespace {

constexpr const char* kLocalPathAttribute = "user.lv.local_path";
constexpr const char* kMigrateAttribute = "TAVO:migrate";
constexpr const char* kPoolName = "ttfs_mg";
constexpr auto kRunnerPeriod = std::chrono::milliseconds(100);
constexpr int64_t kSweepPeriodMs = 1000;
constexpr int64_t kIdleMs = 2000;
constexpr size_t kSweepBudget = 5000;
// The options file's name in the direct-access root.
constexpr const char* kOptionsFileName = ".\xF3\xBB\xBE\x80.\xF3\xBB\xBE\x80.QK:TAVO_OPTIONS.twine";

std::string WithSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TTFSSynchronizerManager::TTFSSynchronizerManager() = default;

TTFSSynchronizerManager::~TTFSSynchronizerManager() {
  Stop();
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  descriptors_.clear();
  retired_.clear();
  registry_.clear();
}

void TTFSSynchronizerManager::Configure(const std::string& twineRoot, const std::string& directRoot,
                                        const std::string& cloudRoot, ClientFS* cloud, bool migrating,
                                        int64_t minSize, int64_t minAge) {
  twineRoot_ = WithSlash(twineRoot);
  directRoot_ = WithSlash(directRoot);
  cloudRoot_ = WithSlash(cloudRoot);
  cloud_ = cloud;
  migrating_ = migrating;
  minSize_ = minSize > 0 ? minSize : kDefaultMinSize;
  minAge_ = minAge > 0 ? minAge : kDefaultMinAge;
}

void TTFSSynchronizerManager::ResolveDirectAccessPath() {
  char value[4096];
  ssize_t n = real_getxattr(twineRoot_.c_str(), kLocalPathAttribute, value, sizeof value);
  if (n > 0 && n < static_cast<ssize_t>(sizeof value))
    directRoot_ = WithSlash(std::string(value, static_cast<size_t>(n)));
  else if (directRoot_.empty())
    directRoot_ = twineRoot_;
  if (directRoot_ == twineRoot_ || real_access(directRoot_.c_str(), X_OK) == 0) return;
  int e = errno;
  if (e == EPERM || e == EACCES)
    CloudLogPrintf(LOG_ERROR, "This user does not have direct access permissions to the Tavo Twine root folder at %s",
                   directRoot_.c_str());
  else if (e == ENOENT || e == ENOTDIR)
    CloudLogPrintf(LOG_ERROR, "This user cannot find the direct access to the Tavo Twine root folder at %s",
                   directRoot_.c_str());
  else
    CloudLogPrintf(LOG_ERROR, "This user cannot gain direct access to the Tavo Twine root folder at %s - error %i %s",
                   directRoot_.c_str(), e, strerror(e));
}

void TTFSSynchronizerManager::SetConfiguredPath(const std::string& path) {
  if (!path.empty()) directRoot_ = WithSlash(path);
}

void TTFSSynchronizerManager::SetOptionsFileProvider(std::function<std::string()> provider) {
  optionsFileProvider_ = std::move(provider);
}

std::string TTFSSynchronizerManager::OptionsFileText() const {
  return optionsFileProvider_ ? optionsFileProvider_() : "";
}

// --- path queries -------------------------------------------------------------

int TTFSSynchronizerManager::IsRootPath(const std::string& path) const {
  if (path.empty()) return 0;
  std::string p = path.back() == '/' ? path : path + "/";
  if (p == twineRoot_) return 1;
  if (p == directRoot_) return 2;
  return 0;
}

int TTFSSynchronizerManager::RootContaining(const std::string& path) const {
  if (int root = IsRootPath(path)) return root;
  if (StartsWith(path, twineRoot_)) return 1;
  if (StartsWith(path, directRoot_)) return 2;
  return 0;
}

std::string TTFSSynchronizerManager::OptionsFileRootFor(const std::string& path) const {
  return path == directRoot_ + kOptionsFileName ? directRoot_ : "";
}

std::string TTFSSynchronizerManager::DirectPathFor(const std::string& path) const {
  if (StartsWith(path, twineRoot_)) return directRoot_ + path.substr(twineRoot_.size());
  return path;
}

std::string TTFSSynchronizerManager::TwinePathFor(const std::string& path) const {
  if (StartsWith(path, directRoot_)) return twineRoot_ + path.substr(directRoot_.size());
  return path;
}

std::string TTFSSynchronizerManager::ShadowPathFor(const std::string& path) const {
  if (RootContaining(path) == 0 || IsRootPath(path) != 0) return "";
  return ShadowPathBeside(path);
}

bool TTFSSynchronizerManager::UriInCloudRoot(const std::string& uri) const {
  if (!StartsWith(uri, cloudRoot_) || uri.size() == cloudRoot_.size()) return false;
  std::string rest = "/" + uri.substr(cloudRoot_.size()) + "/";
  return rest.find("/../") == std::string::npos && rest.find("/./") == std::string::npos;
}

std::string TTFSSynchronizerManager::CloudFromPath(const std::string& path) const {
  int saved = errno;
  std::string shadow = ShadowPathFor(path);
  std::string uri = shadow.empty() ? "" : ReadShadowUri(shadow);
  if (!uri.empty()) {
    CloudLogPrintf(LOG_TRACE, "TTFS:CloudFromPath %s", uri.c_str());
    if (!UriInCloudRoot(uri)) uri.clear();
  }
  errno = saved;
  return uri;
}

// --- registry -------------------------------------------------------------------

std::shared_ptr<TTFSSynchronizer> TTFSSynchronizerManager::GetOrAddSynchronizer(const std::string& path,
                                                                                bool create) {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  auto it = registry_.find(path);
  if (it != registry_.end() && it->second->synchronizer) {
    auto& s = it->second->synchronizer;
    CloudLogPrintf(LOG_TRACE, "TTFS: returning existing synchronizer: %s %s %s", s->path().c_str(),
                   s->cloudUri().c_str(), s->shadowPath().c_str());
    return s;
  }
  if (!create) return nullptr;
  CloudLogPrintf(LOG_TRACE, "TTFS: added synchronizer: %s", path.c_str());
  auto entry = std::make_shared<TTFSSynchronizerWithTimestamp>();
  entry->createdMs = NowMs();
  entry->synchronizer =
      std::make_shared<TTFSSynchronizer>(path, ShadowPathFor(path), migrating_, cloud_, this);
  registry_[path] = entry;
  return entry->synchronizer;
}

std::shared_ptr<TTFSSynchronizer::AutoLock> TTFSSynchronizerManager::AutoLockFor(const std::string& path) {
  auto lock = std::make_shared<TTFSSynchronizer::AutoLock>(GetOrAddSynchronizer(path, true));
  return lock->locked() ? lock : nullptr;
}

std::shared_ptr<TTFSSynchronizer::AutoLock> TTFSSynchronizerManager::LockIfUnused(const std::string& path) {
  auto s = GetOrAddSynchronizer(path, true);
  auto lock = std::make_shared<TTFSSynchronizer::AutoLock>(s);
  if (!lock->locked() || s->handleCount() != 0) return nullptr;
  return lock;
}

std::unique_ptr<TTFSSynchronizer::MigrationHold> TTFSSynchronizerManager::HoldIfUnused(const std::string& path) {
  auto s = GetOrAddSynchronizer(path, true);
  auto hold = std::make_unique<TTFSSynchronizer::MigrationHold>(s);
  if (s->handleCount() != 0) return nullptr;
  return hold;
}

std::pair<int, std::unique_lock<std::mutex>> TTFSSynchronizerManager::GetShadowFD(TTFSSynchronizer& s) {
  std::unique_lock<std::recursive_mutex> state(s.stateMutex());
  std::unique_lock<std::mutex> hold(s.shadowMutex());
  if (s.shadowFd() < 0) (void)s.OpenShadow();  // -1 below says it failed
  int fd = s.shadowFd();
  CloudLogPrintf(LOG_TRACE, "TTFS: GetShadowFD returning %d", fd);
  return {fd, std::move(hold)};
}

bool TTFSSynchronizerManager::UpdateShadowStruct(const std::string& path, const ShadowStruct& request) {
  if (path.empty()) return false;
  auto lock = AutoLockFor(path);
  if (!lock) return false;
  auto s = GetOrAddSynchronizer(path, false);
  if (!s) return false;
  auto [fd, hold] = GetShadowFD(*s);
  if (fd < 0) {
    CloudLogPrintf(LOG_WARNING, "TTFS:UpdateShadowStruct shadowfd %d", errno);
    return false;
  }
  ShadowStruct stored;
  ssize_t n = real_pread(fd, &stored, kShadowHeaderSize, 0);
  if (n != static_cast<ssize_t>(kShadowHeaderSize)) {
    CloudLogPrintf(LOG_WARNING, "TTFS:UpdateShadowStruct read struct %d", errno);
    return false;
  }
  if (!IsValidShadowStruct(stored)) {
    CloudLogPrintf(LOG_WARNING, "TTFS:UpdateShadowStruct valid struct %d", errno);
    return false;
  }
  bool newSize = request.size != -1 && request.size != stored.size;
  bool newMode = request.mode != -1 && request.mode != stored.mode;
  if (!newSize && !newMode) return true;
  if (newSize) stored.size = request.size;
  if (newMode) stored.mode = request.mode;
  if (!WriteShadowStruct(fd, stored)) {
    CloudLogPrintf(LOG_WARNING, "TTFS:UpdateShadowStruct write struct %d", errno);
    return false;
  }
  (void)real_fsync(fd);  // the header is in the page cache for every reader already
  CloudLogPrintf(LOG_TRACE, "TTFS:UpdateShadowStruct done %s mode:%d size:%lu", path.c_str(), request.mode,
                 static_cast<unsigned long>(request.size));
  return true;
}

bool TTFSSynchronizerManager::StatShadow(const std::string& path, struct stat* st) {
  const std::string shadow = ShadowPathFor(path);
  if (shadow.empty() || real_lstat(shadow.c_str(), st) != 0 || !S_ISREG(st->st_mode)) return false;
  ShadowStruct header;
  auto s = GetOrAddSynchronizer(path, false);
  if (s && s->shadowFd() >= 0) {
    auto [fd, hold] = GetShadowFD(*s);
    if (fd < 0 || !ReadShadowStruct(fd, &header)) return false;
  } else {
    // A status alone makes no synchroniser: a listing of a large folder
    // would otherwise keep one, and its shadow's descriptor, per file.
    int fd = real_open(shadow.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool read = ReadShadowStruct(fd, &header);
    real_close(fd);
    if (!read) return false;
  }
  st->st_size = header.size;
  st->st_mode = static_cast<mode_t>(header.mode);
  return true;
}

void TTFSSynchronizerManager::RegisterFD(int fd, std::shared_ptr<TTFSSynchronizer> s) {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  descriptors_[fd] = std::move(s);
}

void TTFSSynchronizerManager::ForgetFD(int fd) {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  descriptors_.erase(fd);
}

std::shared_ptr<TTFSSynchronizer> TTFSSynchronizerManager::HandleWithFD(int fd) {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) return nullptr;
  CloudLogPrintf(LOG_TRACE, "TTFS: HandleWithFD %d", fd);
  return it->second;
}

size_t TTFSSynchronizerManager::registrySize() {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  return registry_.size();
}

bool TTFSSynchronizerManager::hasPool() {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  return pool_ != nullptr;
}

// --- background -----------------------------------------------------------------

void TTFSSynchronizerManager::Start() {
  CloudLogPrintf(LOG_TRACE, "TTFS: TTFSSynchronizerManager starting");
  running_.store(true, std::memory_order_release);
  if (!migrating_) return;
  RemoveLeftovers();
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  pool_ = std::make_unique<ThreadPool>(kPoolName, kThreadCount + 2, 1);
  (void)pool_->enqueueWithStartTime(ThreadPool::TimePoint{}, [this] { MigrationRunner(); });
  if (!cloud_ || directRoot_.empty()) return;
  CloudLogPrintf(LOG_DEBUG, "TTFS: starting TTFSMigrateToObjectWorker");
  worker_ = std::make_unique<TTFSMigrateToObjectWorker>(this);
  worker_->setRunning(true);
  (void)pool_->enqueueWithStartTime(ThreadPool::TimePoint{}, [w = worker_.get()] { w->ScanLoop(); });
}

void TTFSSynchronizerManager::StartMigrationThreads() {
  if (!running_.load(std::memory_order_acquire) || hasPool()) return;
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  if (pool_) return;
  CloudLogPrintf(LOG_DEBUG, "TTFS: Starting migration threads %lu", static_cast<unsigned long>(kThreadCount + 2));
  pool_ = std::make_unique<ThreadPool>(kPoolName, kThreadCount + 2, 1);
  (void)pool_->enqueueWithStartTime(ThreadPool::TimePoint{}, [this] { MigrationRunner(); });
}

void TTFSSynchronizerManager::Stop() {
  std::unique_ptr<ThreadPool> pool;
  {
    std::lock_guard<std::recursive_mutex> g(stateMutex_);
    if (running_.load() || pool_) CloudLogPrintf(LOG_TRACE, "TTFS: TTFSSynchronizerManager stopping");
    running_.store(false, std::memory_order_release);
    runnerWake_.notify_all();
    if (worker_) worker_->Stop();
    pool = std::move(pool_);
  }
  pool.reset();  // joins the runner, the worker and any migrate-back still queued
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  worker_.reset();
}

void TTFSSynchronizerManager::MigrationRunner() {
  while (running_.load(std::memory_order_acquire)) {
    MigrateBack();
    if (!running_.load(std::memory_order_acquire)) break;
    SweepIdleSynchronizers();
    std::unique_lock<std::recursive_mutex> g(stateMutex_);
    runnerWake_.wait_for(g, kRunnerPeriod, [this] { return !running_.load(std::memory_order_acquire); });
  }
  CloudLogPrintf(LOG_TRACE, "TTFS: migration runner completed");
}

bool TTFSSynchronizerManager::MayActFor(TTFSSynchronizer& s) {
  if (migrating_ || geteuid() == 0) return true;
  // The owner as the shadow records it, not a status never read.
  return s.RefreshSavedStatus() && s.savedStatus().st_uid == geteuid();
}

void TTFSSynchronizerManager::HandToServer(TTFSSynchronizer& s) {
  CloudLogPrintf(LOG_TRACE, "TTFS: Requesting passfs (%s) to move %s back to file system", twineRoot_.c_str(),
                 s.path().c_str());
  if (real_setxattr(twineRoot_.c_str(), kMigrateAttribute, s.path().data(), s.path().size(), 0) == 0)
    s.HandOffMigrateBack();
  else
    s.RefuseMigrateBack();  // nothing serves the folder: the waiter gives up at once
}

void TTFSSynchronizerManager::QueueMigrateToFile(std::shared_ptr<TTFSSynchronizer> s, bool kind1) {
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  if (!pool_) {
    s->AbandonMigrateBack(kind1);
    return;
  }
  (void)pool_->enqueueWithStartTime(ThreadPool::TimePoint{}, [s, kind1] {
    s->MigrateToFile(kind1);
    s->migrateBackKind = 0;
  });
}

void TTFSSynchronizerManager::MigrateBack() {
  std::map<std::string, std::shared_ptr<TTFSSynchronizerWithTimestamp>> copy;
  {
    std::lock_guard<std::recursive_mutex> g(stateMutex_);
    copy = registry_;
  }
  for (auto& [path, entry] : copy) {
    std::shared_ptr<TTFSSynchronizer> s = entry ? entry->synchronizer : nullptr;
    if (!s) continue;
    int kind = s->migrateBackKind.load();
    if (kind != 0) {
      if (s->migrateBackState.load() != TTFSSynchronizer::kRequested) continue;
      if (!MayActFor(*s)) {
        HandToServer(*s);
        continue;
      }
      bool kind1 = kind == 1;
      if (s->BeginMigrateToFile(kind1))
        QueueMigrateToFile(s, kind1);
      else
        s->AbandonMigrateBack(kind1);
      continue;
    }
    if (s->writerLock.load() != kFirstWriterByte || s->migrateBackState.load() == TTFSSynchronizer::kUnderWay ||
        !s->IsLockedByOthers(kReaderByte, kFirstWriterByte))
      continue;
    // This process writes a migrated file that other processes wait for.
    if (!MayActFor(*s)) {
      HandToServer(*s);
      continue;
    }
    if (s->BeginMigrateToFile(false))
      QueueMigrateToFile(s, false);
    else
      s->AbandonMigrateBack(false);
  }
}

bool TTFSSynchronizerManager::EntryIsIdle(const TTFSSynchronizerWithTimestamp& entry, int64_t now) {
  if (now - entry.createdMs <= kIdleMs) return false;
  auto& s = entry.synchronizer;
  if (!s) return true;
  std::lock_guard<std::recursive_mutex> g(s->stateMutex());
  if (s->locked() || s->migrating() || s->migrateBackState.load() != TTFSSynchronizer::kIdle || s->handleCount() != 0) return false;
  return !(s->deletePending.load() && s->IsLockedByOthers(kReaderByte, kFirstWriterByte));
}

int TTFSSynchronizerManager::SweepIdleSynchronizers() {
  int64_t now = NowMs();
  if (now - lastSweepMs_ < kSweepPeriodMs) return 0;
  lastSweepMs_ = now;
  std::lock_guard<std::recursive_mutex> g(stateMutex_);
  size_t budget = registry_.size() / 2 > kSweepBudget ? registry_.size() / 2 : kSweepBudget;
  size_t erased = 0;
  for (auto it = registry_.begin(); it != registry_.end() && running_.load() && erased < budget;) {
    if (EntryIsIdle(*it->second, now)) {
      it = registry_.erase(it);
      ++erased;
    } else {
      ++it;
    }
  }
  for (auto it = retired_.begin(); it != retired_.end() && running_.load() && erased < budget;) {
    if (EntryIsIdle(**it, now)) {
      it = retired_.erase(it);
      ++erased;
    } else {
      ++it;
    }
  }
  return static_cast<int>(erased);
}

}  // namespace twine
