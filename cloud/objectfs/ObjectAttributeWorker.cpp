#include "cloud/objectfs/ObjectAttributeWorker.h"

#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <vector>

#include "cloud/objectfs/ObjectClientFS.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "cloud/objectfs/ObjectPosixMetadata.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/GlobalOptions.h"
#include "common/NamedThread.h"
#include "consolidation/AttributeRecords.h"
#include "consolidation/ConsolidationTable.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metadata/MetadataHelpers.h"

int64_t MaintenanceClock::NowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t MaintenanceClock::NowSeconds() const { return static_cast<int64_t>(time(nullptr)); }

void MaintenanceClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t ms) const {
  (void)wake.wait_for(lock, std::chrono::milliseconds(ms));
}

const MaintenanceClock& SystemMaintenanceClock() {
  static const MaintenanceClock clock;
  return clock;
}

ConsolidationPeriod ParseConsolidationPeriod(const char* minutes) {
  ConsolidationPeriod period;
  if (!minutes) return period;
  period.seconds = static_cast<int64_t>(atoi(minutes)) * 60;
  const uint64_t unsignedSeconds = static_cast<uint64_t>(period.seconds);
  period.rounded = period.seconds < 300 ? 300 : unsignedSeconds - unsignedSeconds % 300;
  return period;
}

std::optional<std::string> ConsolidationRoot(const char* setting, std::string_view cloudRootName,
                                             std::string_view scheme) {
  if (!setting) return std::string();
  const std::string value = setting;
  if (value.compare(0, scheme.size() + 2, std::string(scheme) + ":/") == 0) return value;
  const std::string rooted = "/" + std::string(cloudRootName) + "/" + std::string(scheme) + "/";
  if (value.compare(0, rooted.size(), rooted) == 0) return value.substr(rooted.size());
  return std::nullopt;
}

namespace {

// The flush step with its throttle: an aged flush runs at most once per
// kFlushThrottleMs, a flush of everything (age 0) always.
class ThrottledFlush {
 public:
  ThrottledFlush(AttributeMaintenanceTarget& target, const MaintenanceClock& clock, int64_t lastFlushMs)
      : target_(target), clock_(clock), lastFlushMs_(lastFlushMs) {}
  void operator()(uint32_t ageLimitMs) {
    if (ageLimitMs != 0) {
      const int64_t now = clock_.NowMs();
      if (now - lastFlushMs_ < kFlushThrottleMs) return;
      lastFlushMs_ = now;
    }
    if (target_.HasPendingDeletes()) return;
    target_.FlushPendingAttributes(ageLimitMs);
  }

 private:
  AttributeMaintenanceTarget& target_;
  const MaintenanceClock& clock_;
  int64_t lastFlushMs_;
};

}  // namespace

void RunAttributeMaintenance(RemoteClientFS::AttributeCacheThreadStruct& worker, AttributeMaintenanceTarget& target,
                             const MaintenanceSettings& settings, const MaintenanceClock& clock) {
  {
    std::lock_guard<std::mutex> lock(worker.mutex);
    worker.started = true;
  }
  worker.wake.notify_all();
  int64_t lastConsolidation = 0;
  for (;;) {
    ThrottledFlush flush(target, clock, clock.NowMs());
    // The flush and the stop flag are read under the worker's mutex, from
    // whichever thread ticks: the runner or a consolidation thread.
    RemoteClientFS::MaintenanceTick tick = [&worker, flush]() mutable {
      std::lock_guard<std::mutex> lock(worker.mutex);
      flush(worker.stop ? 0 : kFlushAgeLimitMs);
      return worker.stop.load();
    };
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(worker.mutex);
      flush(worker.stop ? 0 : kFlushAgeLimitMs);
      stopping = worker.stop;
      if (!stopping) clock.WaitFor(lock, worker.wake, kMaintenanceWaitMs);
    }
    if (stopping || tick()) return;
    {
      std::lock_guard<std::mutex> lock(worker.mutex);
      if (worker.stop) return;
    }
    if (!settings.consolidate || settings.period.seconds < 0) continue;
    const int64_t now = clock.NowSeconds();
    if (now <= lastConsolidation + settings.period.seconds) continue;
    if (target.HasPendingDeletes()) continue;
    lastConsolidation = now;
    if (!settings.root) continue;
    if (!target.Consolidate(*settings.root, settings.period.rounded, kConsolidationOffsetSeconds, tick))
      CloudLogPrintf(LOG_WARNING, "Consolidation from root '%s' failed; trying again next period",
                     settings.root->c_str());
  }
}

namespace {

// The file system as the runner sees it.
class ObjectMaintenanceTarget final : public AttributeMaintenanceTarget {
 public:
  ObjectMaintenanceTarget(ObjectClientFS& fs, RemoteClientFS::DeletedObjectsQueue& queue) : fs_(fs), queue_(queue) {}
  void FlushPendingAttributes(uint32_t ageLimitMs) override { fs_.FlushPendingAttributes(ageLimitMs); }
  bool HasPendingDeletes() override { return queue_.HasPendingWork(); }
  bool Consolidate(const std::string& root, uint64_t period, uint64_t offset,
                   const RemoteClientFS::MaintenanceTick& tick) override {
    return fs_.SetConsolidationSet(root, period, offset, tick);
  }

 private:
  ObjectClientFS& fs_;
  RemoteClientFS::DeletedObjectsQueue& queue_;
};

// The location's parent: one trailing "/" dropped, then cut before the
// last "/" (unchanged without one).
std::string ParentOf(std::string location) {
  if (!location.empty() && location.back() == '/') location.pop_back();
  const size_t slash = location.rfind('/');
  return slash == std::string::npos ? location : location.substr(0, slash);
}

// A single-attribute object holds 32-bit seconds; a table holds every
// time, so a time from 2106 on goes out as a table of one entry.
bool FitsSingleRecord(const AttributeCacheEntry& entry) {
  constexpr int64_t kLimit = int64_t{1} << 32;
  return entry.mtimeSec < kLimit && entry.ctimeSec < kLimit;
}

bool IsLinkRecordKind(char kind) {
  return kind == 'H' || kind == 'h' || kind == 'S' || kind == 's' || kind == 'f';
}

// Joins the worker's thread after asking it to stop.
void StopWorker(RemoteClientFS::AttributeCacheThreadStruct& worker) {
  if (!worker.thread || !worker.thread->joinable()) return;
  {
    std::lock_guard<std::mutex> lock(worker.mutex);
    worker.stop = true;
  }
  worker.wake.notify_all();
  worker.thread->join();
}

}  // namespace

void ObjectClientFS::StartAttributeWorker(const Credentials& settings) {
  std::lock_guard<std::mutex> lock(workerMutex_);
  if (worker_ || !queue_) return;
  CommonCacheMetadataMap* map = MetadataMap();
  (void)map->LoadPosixSettings();
  if (!MarkerCleanup() && !PosixEnabledFor(settings)) return;
  worker_ = std::make_unique<AttributeCacheThreadStruct>();
  AttributeCacheThreadStruct* worker = worker_.get();
  runningWorker_.store(worker);
  MaintenanceSettings maintenance;
  maintenance.period = ParseConsolidationPeriod(GetEnv("TAVO_CONSOLIDATION_PERIOD_MIN"));
  maintenance.consolidate = map->AttrCleanup() || MarkerCleanup();
  maintenance.root = ConsolidationRoot(GetEnv("TAVO_PERMISSION_CTL_ROOT_DIR"), GetCloudRootName(), SchemeName());
  RemoteClientFS::DeletedObjectsQueue* queue = queue_.get();
  worker->thread =
      std::make_unique<std::thread>(StartNamedThread(WriterNames().thread, [this, worker, queue, maintenance] {
        ObjectMaintenanceTarget target(*this, *queue);
        RunAttributeMaintenance(*worker, target, maintenance);
      }));
  std::unique_lock<std::mutex> started(worker->mutex);
  worker->wake.wait(started, [worker] { return worker->started.load(); });
}

void ObjectClientFS::StopAttributeWorker() {
  std::lock_guard<std::mutex> lock(workerMutex_);
  if (!worker_) return;
  StopWorker(*worker_);
  runningWorker_.store(nullptr);
  worker_.reset();
}

void ObjectClientFS::ForgetAttributeWorkerInChild() {
  (void)worker_.release();
  runningWorker_.store(nullptr);
}

bool ObjectClientFS::AttributeWorkerStarted() {
  std::lock_guard<std::mutex> lock(workerMutex_);
  return worker_ != nullptr;
}

bool ObjectClientFS::WorkerStopping() {
  AttributeCacheThreadStruct* worker = runningWorker_.load();
  return worker && worker->stop.load();
}

std::unique_lock<std::mutex> ObjectClientFS::HoldAttributeWorker() {
  std::lock_guard<std::mutex> lock(workerMutex_);
  if (!worker_) return {};
  return std::unique_lock<std::mutex>(worker_->mutex);
}

ObjectClientFS::FolderState ObjectClientFS::FolderStateFor(const std::string& folder) {
  // The queue marks a folder in its directory form.
  if (queue_->IsBeingDeleted(folder + "/")) return FolderState::kUnsettled;
  const int saved = errno;
  struct stat st;
  // Only the type is wanted: a flush asks this for every entry, and a
  // folder's link count would list the folder each time.
  std::string uri;
  CLOUDURI cu;
  std::shared_ptr<CloudClient> client;
  const int found = ParseWithinLimits(folder.c_str(), &uri, &cu, &client)
                        ? StatParsed(std::move(uri), cu, &st, nullptr, saved, nullptr, std::move(client),
                                     LinkCount::kSkipped)
                        : -1;
  const int error = errno;
  errno = saved;
  if (found == 0) return S_ISDIR(st.st_mode) ? FolderState::kThere : FolderState::kGone;
  return error == ENOENT || error == ENODATA || error == ENOTDIR ? FolderState::kGone : FolderState::kUnsettled;
}

void ObjectClientFS::FlushPendingAttributes(uint32_t ageLimitMs) {
  CommonCacheMetadata& cache = ObjectCache();
  std::vector<AttributeCacheEntry> entries = cache.GetAttributesToWrite(ageLimitMs);
  if (entries.empty()) return;
  std::map<std::string, std::vector<AttributeCacheEntry>> folders;
  std::vector<AttributeCacheEntry> onObjects;
  std::vector<AttributeCacheEntry> handBack;
  for (const AttributeCacheEntry& entry : entries) {
    const std::string location = ToUriString(entry.name.c_str());
    std::shared_ptr<CloudClient> client = CloudClientFor(location, false);
    CLOUDURI uri = ParseUri(location.c_str());
    // Only a bucket itself has no folder to record it in. (An Azure
    // blob at the container's root parses with an empty prefix.)
    if (!NamesABucket(uri) || IsBucketRoot(uri)) continue;
    switch (FolderStateFor(ParentOf(location))) {
      case FolderState::kGone:
        continue;  // written, its objects would bring the folder back
      case FolderState::kUnsettled:
        handBack.push_back(entry);
        continue;
      case FolderState::kThere:
        break;
    }
    CLOUDURI hidden = MakeHiddenFolderUri(uri);
    folders[HiddenFolderKey(hidden)].push_back(entry);
    if (!client || entry.cloudMetadataWritten || !KeepsAttributesOnObjects(client->credentials.posix_mode)) continue;
    const bool directory = !entry.path.empty() && entry.path.back() == '/';
    if (!fileType(ToUriString(entry.path.c_str()).c_str(), !directory)) continue;
    StatInfoResult found = cache.LookupStatInfo(ToUriString(entry.path.c_str()), false, client, 0);
    if (found.record && IsLinkRecordKind(found.record->kind)) continue;
    AttributeCacheEntry copy = entry;
    copy.mode = ModeWithTypeBits(copy);
    onObjects.push_back(copy);
  }

  // Handed out and passed over, an entry would count as written and
  // settle, and its change would be gone: the next pass decides again.
  for (const AttributeCacheEntry& entry : handBack) cache.RequeueAttributeEntry(entry);

  // The entries whose attribute objects failed are handed back whole, so
  // that the next flush writes them again.
  std::vector<std::string> paths;
  for (const auto& [key, folderEntries] : folders) {
    // S3's key has no scheme: read bare, its first names would be taken
    // for a bucket that does not exist, whose client costs a round of
    // failed requests and whose defaults would shape the names.
    std::shared_ptr<CloudClient> client = CloudClientFor(ToUriString(key.c_str()), true);
    const Credentials options = client ? client->credentials : Credentials();
    if (folderEntries.size() == 1 && FitsSingleRecord(folderEntries[0])) {
      for (const auto& [a, b] : consolidation::EncodeSingleAttributeRecord(folderEntries[0], key.size(),
                                                                            options.split_at,
                                                                            options.max_path_size, false)) {
        const bool slashEnds = !a.empty() && a.back() == '/';
        const bool slashStarts = !b.empty() && b.front() == '/';
        paths.push_back(key + a + (slashEnds || slashStarts ? "" : "/") + b);
      }
    } else {
      for (std::string& path :
           consolidation::EncodePosixConsolidation(folderEntries, key, options.split_at, options.max_path_size))
        paths.push_back(std::move(path));
    }
  }
  for (std::string& path : cache.CollectPendingAttributePaths()) paths.push_back(std::move(path));
  if (paths.empty()) return;
  if (!UpdateAttributeSubdir({}, paths, kAttributeWriters)) {
    CloudLogPrintf(LOG_WARNING, "Some attribute objects could not be written; %lu entries stay pending",
                   static_cast<unsigned long>(entries.size()));
    for (const AttributeCacheEntry& entry : entries) cache.RequeueAttributeEntry(entry);
    return;
  }
  for (const AttributeCacheEntry& failed : UpdateObjectMetadataBatch(onObjects, kAttributeWriters))
    cache.RequeueAttributeEntry(failed);
}
