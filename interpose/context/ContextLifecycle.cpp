// Construction, the exit step and destruction of the interposition context.
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "clientfs/RemoteClientFS.h"
#include "clientfs/RemoteClientFile.h"
#include "common/CloudLog.h"
#include "common/GlobalOptions.h"
#include "common/LogMessage.h"
#include "common/SharePersist/MetadataStore.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/ContextHooks.h"
#include "interpose/context/ContextSettings.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/context/ManSandbox.h"
#include "interpose/context/mmap/CloudMmap.h"
#include "interpose/context/directories/ContextDirectoryHost.h"
#include "interpose/context/directories/DirectoryStreams.h"
#include "interpose/context/directories/VirtualCwd.h"

namespace {

// Messages chosen by the option string's log level (not the CloudLog).
LogOptions LogOptionsOf(const GlobalOptions& o) {
  return LogOptions{o.logLevel, o.logToFile != 0, o.logFileName};
}

void RaiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);  // failures leave the limits as they were
}

}  // namespace

AlternateFS::AlternateFS(const Config& config)
    : config_(config), aggregate_(&selector_), activeFS_(selector_.GetLocalClientFS()) {
  if (config_.processWide) {
    settings_ = &GetGlobalOptions().primary;
  } else {
    ownSettings_ = std::make_unique<GlobalOptions>(config_.settings ? *config_.settings
                                                                    : DefaultGlobalOptions());
    ownSettings_->detached = 1;
    settings_ = ownSettings_.get();
  }
  Construct();
}

void AlternateFS::Construct() {
  ContextHooks& hooks = GetContextHooks();
  bool global = config_.processWide;
  if (global) {
    CreateCloudLog();
    if (hooks.createCacheTiers) hooks.createCacheTiers();
  }
  redirectedFiles_ = MakeRedirectedFiles();
  ConstructDirectories();  // before the options: __TAVO_PWD__ lands in it
  if (global) RaiseOpenFileLimit();
  openPaths_ = std::make_unique<OpenPathRegistry>();
  fdSlots_ = std::make_unique<FdSlots>();
  // The router set the default root up when it was made: the same root and
  // mode again would only repeat its link and attribute lookups. The
  // options' cloud-root settings set it up again as they are read.
  const VirtualRootNames& names = selector_.Names();
  if (!names.enabled || names.mappingMode != 0 || settings_->cloudRoot != names.names[0])
    (void)selector_.SetRoot(settings_->cloudRoot, 0);
  fdBitmap_.ClearAll();
  if (global) {
    CountAlternateFSInstance();
    // Once, with the tables and the root in place for the option callbacks:
    // a second pass would repeat every callback (the working directory's
    // lookups, the cloud-root links, the option banner) for nothing.
    GlobalOptions::LoadFromEnvironment(*settings_, false);
  }
  filePrefetch_ = settings_->filePrefetch != 0;
  if (filePrefetch_) readAhead_ = std::make_unique<ContextReadAhead>(&aggregate_, &selector_, settings_);
  if (global) {
    // Helpers that man-db runs in its seccomp sandbox are served by the
    // plain C library: the sandbox stays, and our start-up work, which it
    // may forbid, is skipped.
    if (RunsInManSandbox()) settings_->passThrough = 4;
    if (hooks.rewriteUriArguments) hooks.rewriteUriArguments(*this);
  }
  if (global && !ConfigureTwine() && settings_->cloudRootOverMode != 0 &&
      !settings_->cloudRootOverPath.empty()) {
    (void)ApplyCloudRootOverride(settings_->cloudRootOverPath);
  }
  keepTicks_ = settings_->closeKeepCache;
  if (keepTicks_ != 0) {
    timer_ = std::make_unique<PeriodicTimer>();
    timer_->Start(std::chrono::milliseconds(100), [this] { ExpireTicks(); });
  }
  if (hooks.applyViewModeFormats) settings_->copyAllPrograms = hooks.applyViewModeFormats(*settings_) ? 1 : 0;
  stats_.Start(0, time(nullptr));
  if (global) {
    LogOptions log = LogOptionsOf(*settings_);
    if (DebugLevelAtLeast(log, 3)) {
      LogMessage(log, 3).Printf("Start-up: %s\n", program_invocation_name);
    }
    RegisterExitStep(this);
    AllowManSeccompSwitch();
  }
  selector_.AttachAll();
  if (hooks.setDownloadChunkSize) hooks.setDownloadChunkSize(GetDownloadChunkSize());
  // The notification switch is known only now that the options are loaded.
  if (global && settings_->notificationEnable && hooks.loadNotificationConfig) {
    hooks.loadNotificationConfig();
  }
}

void* AlternateFS::FileLockManager() {
  if (void* made = fileLockManager_.load(std::memory_order_acquire)) return made;
  ContextHooks& hooks = GetContextHooks();
  if (twineManager_ || !hooks.createFileLockManager) return nullptr;
  std::lock_guard<SpinWord> making(lockManagerMaking_);
  void* made = fileLockManager_.load(std::memory_order_relaxed);
  // None after the exit step has released it.
  if (!made && !exitDone_.load()) {
    bool mounted = settings_->mountMode != 0;
    made = hooks.createFileLockManager(mounted ? 2 : 1, ResolveLockFolder(settings_->lockPath),
                                       mounted);
    fileLockManager_.store(made, std::memory_order_release);
  }
  return made;
}

void AlternateFS::ReleaseHandles() {
  { std::lock_guard<std::mutex> barrier(handleTableMutex_); }
  std::vector<std::shared_ptr<HandleClientFile>> handles;
  {
    std::lock_guard<std::mutex> guard(handleTableMutex_);
    for (auto& [key, record] : handleTable_) handles.push_back(record.handle);
  }
  for (auto& h : handles) RecordTransferStats(h);
  handles.clear();
  DumpStats(true);
  LogOptions log = LogOptionsOf(*settings_);
  if (DebugLevelAtLeast(log, 3)) LogMessage(log, 3).Printf("exit: %s\n", program_invocation_name);

  // The tick must not touch kept handles, nor kept handles outlive the back
  // ends that made them: stop the tick and close them first.
  if (timer_) timer_->Stop();
  std::map<std::string, KeptHandle> kept;
  {
    bool locked = keptLock_.WriteLock() == 0;
    kept.swap(keptByPath_);
    keptByTick_.clear();
    if (locked) keptLock_.Unlock();
  }
  for (auto& [path, entry] : kept) (void)entry.handle->close();
  kept.clear();

  ContextHooks& hooks = GetContextHooks();
  {
    std::lock_guard<SpinWord> making(lockManagerMaking_);
    if (void* manager = fileLockManager_.exchange(nullptr)) {
      if (hooks.destroyFileLockManager) hooks.destroyFileLockManager(manager);
    }
  }
  if (twineManager_) {
    if (hooks.stopTwine) hooks.stopTwine(twineManager_);
    twineManager_ = nullptr;
  }
  std::map<int, std::shared_ptr<HandleClientFile>> fds;
  std::map<const HandleClientFile*, HandleRecord> records;
  {
    std::lock_guard<std::mutex> fdGuard(fdTableMutex_);
    fds.swap(fdTable_);
    fdBitmap_.ClearAll();
    std::lock_guard<std::mutex> handleGuard(handleTableMutex_);
    records.swap(handleTable_);
  }
  fds.clear();
  records.clear();
  if (config_.processWide && hooks.destroyUploads) hooks.destroyUploads();
  readAhead_.reset();
  selector_.ShutdownAll(true);
  if (config_.processWide) SharePersistGlobalDestructor();
  // The registry and the slots stay allocated until destruction: a thread
  // that is still inside an operation must not find them freed.
}

void AlternateFS::ShutdownAtExit() {
  if (exitDone_.exchange(true)) return;
  // Before the handles close: the mappings' written chunks go through them.
  if (config_.processWide) tavo::WriteBackAllMappings(true);
  ContextHooks& hooks = GetContextHooks();
  if (config_.processWide && hooks.stopPinning) hooks.stopPinning();
  ReleaseHandles();
  if (config_.processWide) {
    // While the store and the clients still work: the last changes are
    // sent from here.
    StopNotifications();
    if (hooks.destroyCacheTiers) hooks.destroyCacheTiers();
    SharePersistGlobalDestructor();
  }
  settings_->passThrough = 64;
  if (config_.processWide) DestroyCloudLog();
}

AlternateFS::~AlternateFS() {
  CloudLogPrintf(LOG_DEBUG, "Starting to destruct alternatefs");
  CloudLogPrintf(LOG_DEBUG, "finished to destruct notification stuff");
  if (timer_) timer_->Stop();
  if (!exitDone_.exchange(true)) {
    ReleaseHandles();
    if (config_.processWide) {
      // A program that never reached a cloud path has only the exit step
      // registered at load, and that one runs after the libraries'
      // finalizers, among them the one that runs this destructor. Its
      // watchers, started at load, still poll and log: they must stop
      // before the log goes.
      StopNotifications();
      DestroyCloudLog();
    }
  }
  settings_->passThrough = 128;
}

void AlternateFS::StopNotifications() {
  ContextHooks& hooks = GetContextHooks();
  if (settings_->notificationEnable && hooks.destroyNotifications) hooks.destroyNotifications();
}

void AlternateFS::DumpStats(bool forced) {
  if (forced && !stats_.ShouldReport()) return;
  stats_.MarkReported();
  LogOptions log = LogOptionsOf(*settings_);
  if (!DebugLevelAtLeast(log, 3)) return;
  std::string text = FormatActivityStats(stats_, forced, time(nullptr));
  LogMessage(log, 3).Printf("Stats: %s\n", text.c_str());
}

void AlternateFS::RecordTransferStats(const std::shared_ptr<HandleClientFile>& handle) {
  if (!handle) return;
  ClientFile* inner = handle.get();
  while (auto* poss = dynamic_cast<PossFakingHandleClientFile*>(inner)) {
    ClientFile* next = poss->wrapped();
    if (!next) break;
    inner = next;
  }
  auto decompressed = GetContextHooks().decompressedSource;
  ClientFile* source = decompressed ? decompressed(inner) : nullptr;
  ClientFile* named = source ? source : inner;
  int kind = dynamic_cast<RemoteClientFile*>(named) ? kCloudRaw : kLocalRaw;
  std::string name = handle->name();
  // The figures of plain local files are counted but never reported: their
  // size (an fstat for a file in a Twine folder) is not asked for.
  int64_t size = kind == kLocalRaw && !source ? 0 : inner->size();
  uint64_t fileBytes = size < 0 ? 0 : static_cast<uint64_t>(size);
  uint64_t now = static_cast<uint64_t>(time(nullptr));
  if ((handle->openFlags() & O_ACCMODE) == O_WRONLY) {
    stats_.AddWrite(kind | (source ? kLocalVirt : 0), fileBytes, now, 1, name.c_str());
    return;
  }
  uint64_t moved = static_cast<uint64_t>(handle->transferred());
  if (source) {
    int64_t sourceSize = source->size();
    stats_.AddRead(kind | kLocalComp, static_cast<uint64_t>(source->transferred()),
                   sourceSize < 0 ? 0 : static_cast<uint64_t>(sourceSize), now, 1, name.c_str());
    stats_.AddRead(kind | kLocalVirt, moved, fileBytes, now, 1, name.c_str());
    return;
  }
  stats_.AddRead(kind, moved, fileBytes, now, 1, name.c_str());
}

void AlternateFS::HandleStatsCommand(const char* text) {
  if (text && strcmp(text, "stats") == 0 && stats_.Changed()) DumpStats(false);
}

void AlternateFS::ExpireTicks() {
  std::vector<std::shared_ptr<HandleClientFile>> expired;
  {
    bool locked = keptLock_.WriteLock() == 0;
    ++tickCounter_;
    while (!keptByTick_.empty() && keptByTick_.begin()->first <= tickCounter_) {
      for (const std::string& path : keptByTick_.begin()->second) {
        auto it = keptByPath_.find(path);
        if (it != keptByPath_.end() && it->second.expiresAt <= tickCounter_) {
          expired.push_back(std::move(it->second.handle));
          keptByPath_.erase(it);
        }
      }
      keptByTick_.erase(keptByTick_.begin());
    }
    if (locked) keptLock_.Unlock();
  }
  // Closed outside keptLock: a close may reach a back end.
  for (auto& h : expired) (void)h->close();
}

bool AlternateFS::KeepHandle(const std::string& path,
                             const std::shared_ptr<HandleClientFile>& handle) {
  if (keepTicks_ <= 0 || !handle || exitDone_.load()) return false;
  bool locked = keptLock_.WriteLock() == 0;
  uint64_t expiresAt = tickCounter_ + static_cast<uint64_t>(keepTicks_);
  bool kept = keptByPath_.emplace(path, KeptHandle{expiresAt, handle}).second;
  if (kept) keptByTick_[expiresAt].insert(path);
  if (locked) keptLock_.Unlock();
  return kept;
}

size_t AlternateFS::KeptCount() {
  bool locked = keptLock_.ReadLock() == 0;
  size_t n = keptByPath_.size();
  if (locked) keptLock_.Unlock();
  return n;
}
