#include "cache/DiskUsageMonitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "cache/DiskCache.h"
#include "cache/DiskCacheFlushQueue.h"
#include "cache/DiskCacheInstanceManager.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/NamedThread.h"
#include "libc/RealFunctions.h"

namespace {

std::atomic<DiskUsageMonitor*> g_monitor{nullptr};

bool Protected(uint32_t state) { return state != kDcInvalid && (state & kDcInProgress) != 0; }

bool SameKey(const SpKey128& a, const SpKey128& b) { return SpKey128Equal(a, b); }

std::optional<uint64_t> ParseHalf(const std::string& text) {
  if (text.size() != 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

}  // namespace

ParsedCacheFileName ParseCacheFileName(const std::string& name) {
  ParsedCacheFileName out;
  if (name.size() != 32) {
    out.error = name + " is not 32 characters long";
    return out;
  }
  std::optional<uint64_t> high = ParseHalf(name.substr(0, 16));
  if (!high) {
    out.error = "High bits: " + name.substr(0, 16) + " is not a valid base-16 number";
    return out;
  }
  std::optional<uint64_t> low = ParseHalf(name.substr(16));
  if (!low) {
    out.error = "Low bits: " + name.substr(16) + " is not a valid base-16 number";
    return out;
  }
  out.key = SpKey128{*low, *high};
  return out;
}

uint64_t ParseDiskCacheLimit(const char* text, bool warn) {
  if (!text) return 0;
  char* end = nullptr;
  uint64_t value = std::strtoull(text, &end, 10);
  if (end == text) return 0;
  if (warn && *end != '\0')
    CloudLogPrintf(LOG_WARNING, "DISK_CACHE_SZL=%s: only the digits count, a limit of %llu bytes", text,
                   static_cast<unsigned long long>(value));
  return value;
}

struct DiskUsageMonitor::Cycle {
  uint64_t estimate = 0;
  std::vector<Candidate> candidates;
  // Cache file name -> the evictable live instance that owns it.
  std::map<std::string, std::weak_ptr<DiskCache>> live;
  // Names of every live instance of this process, whatever its state:
  // the scan never touches them.
  std::set<std::string> held;
};

DiskUsageMonitor::DiskUsageMonitor(uint64_t limit, std::string folder, Timing timing)
    : limit_(limit), folder_(std::move(folder)), timing_(timing) {
  if (limit_ != 0) thread_ = StartNamedThread("dc_usage_calc", [this] { Run(); });
}

DiskUsageMonitor::~DiskUsageMonitor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DiskUsageMonitor::Run() {
  CloudLogPrintf(LOG_DEBUG, "diskUsageAggregator thread started");
  while (!folder_.empty() && !stop_.load()) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, timing_.cycle, [this] { return stop_.load(); })) break;
    }
    (void)RunCycle();
  }
  CloudLogPrintf(LOG_DEBUG, "diskUsageAggregator thread stopped");
}

uint64_t DiskUsageMonitor::RunCycle() {
  Cycle cycle;
  CollectLiveInstances(cycle);
  ScanCacheFolder(cycle);
  if (cycle.estimate != lastEstimate_.load()) {
    lastEstimate_ = cycle.estimate;
    CloudLogPrintf(LOG_DEBUG, "[DC|usage] disk usage estimate: %llu bytes",
                   static_cast<unsigned long long>(cycle.estimate));
  }
  EvictToLimit(cycle);
  return cycle.estimate;
}

void DiskUsageMonitor::CollectLiveInstances(Cycle& cycle) {
  DiskCacheInstanceManager* instances = DiskCacheInstanceManager::Inst();
  if (!instances) return;
  std::vector<std::shared_ptr<DiskCache>> live = instances->LiveInstances();
  std::vector<SpKey128> seen;
  for (const std::shared_ptr<DiskCache>& instance : live) {
    if (!instance->IsValid() || !instance->OwnedByThisProcess()) continue;
    SpKey128 key = instance->Key();
    std::string name = SpKey128HexText(key);
    cycle.held.insert(name);
    if (Protected(instance->GetCachedState())) continue;
    if (key.first == 0 && key.second == 0) continue;
    if (std::any_of(seen.begin(), seen.end(), [&](const SpKey128& k) { return SameKey(k, key); })) continue;
    seen.push_back(key);
    cycle.estimate += instance->CachedBytes();
    cycle.live[name] = instance;
    for (const auto& [chunk, count] : instance->UsageSnapshot()) cycle.candidates.push_back({key, chunk, count});
  }
}

void DiskUsageMonitor::ScanCacheFolder(Cycle& cycle) {
  struct stat st;
  if (real_stat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* dir = real_opendir(folder_.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent* entry = real_readdir(dir)) names.emplace_back(entry->d_name);
  real_closedir(dir);
  DiskCacheFlushQueue* queue = DiskCacheFlushQueue::Inst();
  const time_t now = std::time(nullptr);
  for (const std::string& name : names) {
    if (name == "." || name == ".." || cycle.held.count(name)) continue;
    std::string path = folder_ + "/" + name;
    if (real_lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ParsedCacheFileName parsed = ParseCacheFileName(name);
    if (!parsed.key) {
      CloudLogPrintf(LOG_WARNING, "[DC|usage] found unknown file in disk cache directory, ignoring: %s",
                     parsed.error.c_str());
      continue;
    }
    std::optional<std::pair<DiskCacheCounts, uint32_t>> record = DiskCache::GetUsageRecordAndState(*parsed.key);
    if (record) {
      // Pinned or being fetched, here or in another process: not ours to free.
      if (Protected(record->second)) continue;
      for (const auto& [chunk, count] : record->first) cycle.candidates.push_back({*parsed.key, chunk, count});
      cycle.estimate += DiskCache::kBlockSize * record->first.size();
      continue;
    }
    // A record may still wait in this process's queue, or another process
    // may have just made the file: only files long untouched are strays.
    if (queue && queue->IsQueued(name)) continue;
    if (now - st.st_mtime < timing_.untrackedGrace.count() || now - st.st_ctime < timing_.untrackedGrace.count())
      continue;
    CloudLogPrintf(LOG_WARNING, "[DC|usage] found untracked file in disk cache directory, attempting to delete: %s",
                   path.c_str());
    if (!DeleteUnheldFile(name)) CloudLogPrintf(LOG_WARNING, "[DC|usage] failed to delete %s", path.c_str());
  }
}

std::optional<uint64_t> DiskUsageMonitor::DeleteUnheldFile(const std::string& name) {
  std::string path = folder_ + "/" + name;
  int fd = real_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<uint64_t> size;
  struct stat held {}, named {};
  // Every instance holds a shared flock on its file: an exclusive one
  // without waiting proves nobody, in any process, has it open.
  if (real_flock(fd, LOCK_EX | LOCK_NB) == 0 && real_fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
      real_lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
      named.st_dev == held.st_dev && real_unlink(path.c_str()) == 0) {
    size = static_cast<uint64_t>(held.st_size);
  }
  real_close(fd);
  return size;
}

void DiskUsageMonitor::EvictToLimit(Cycle& cycle) {
  if (limit_ == 0 || cycle.estimate <= limit_) return;
  std::vector<Candidate>& list = cycle.candidates;
  std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return a.count > b.count; });
  while (cycle.estimate > limit_ && !list.empty()) {
    bool freed = false;
    bool removedUntracked = false;
    for (size_t i = list.size(); i-- > 0 && !freed;) {
      const Candidate c = list[i];
      std::string name = SpKey128HexText(c.key);
      auto live = cycle.live.find(name);
      if (live != cycle.live.end()) {
        // A file with a live instance is trimmed, never deleted.
        std::shared_ptr<DiskCache> instance = live->second.lock();
        if (instance && instance->IsValid() && SameKey(instance->Key(), c.key) &&
            !Protected(instance->GetCachedState()) &&
            instance->Evict(interval_t{c.chunk, c.chunk + DiskCache::kBlockSize - 1, false})) {
          cycle.estimate -= std::min(cycle.estimate, DiskCache::kBlockSize);
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
          freed = true;
        }
        continue;
      }
      std::string path = folder_ + "/" + name;
      std::optional<uint64_t> size = DeleteUnheldFile(name);
      if (!size) {
        CloudLogPrintf(LOG_DEBUG, "[DC|usage] deleting %s from disk failed, skipping!", path.c_str());
        continue;
      }
      CloudLogPrintf(LOG_TRACE, "[DC|usage] deleted %s from disk", path.c_str());
      if (!DiskCache::EraseRecordIfPresent(c.key)) {
        removedUntracked = true;
        continue;
      }
      list.erase(std::remove_if(list.begin(), list.end(), [&](const Candidate& x) { return SameKey(x.key, c.key); }),
                 list.end());
      cycle.estimate -= std::min(cycle.estimate, *size);
      freed = true;
    }
    if (!freed && !removedUntracked) break;
  }
}

void CreateDiskUsageMonitor() {
  uint64_t limit = ParseDiskCacheLimit(GetEnv("DISK_CACHE_SZL"), true);
  const char* folder = GetEnv("TAVO_DISK_CACHE");
  // A fork child's new monitor replaces the parent's (whose thread it lacks).
  (void)g_monitor.exchange(new DiskUsageMonitor(limit, folder ? folder : ""));
}

void DestroyDiskUsageMonitor() { delete g_monitor.exchange(nullptr); }
