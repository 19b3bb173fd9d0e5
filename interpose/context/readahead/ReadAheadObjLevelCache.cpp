#include "interpose/context/readahead/ReadAheadObjLevelCache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "clientfs/ClientFS.h"
#include "clientfs/ClientFile.h"
#include "common/CloudLog.h"
#include "common/ReaderSettings.h"

namespace {

constexpr size_t kRecentPaths = 5;
constexpr int kFillLimit = 50;
constexpr int64_t kKeptBeforeHit = 6;

bool IsS3Path(const std::string& path) { return path.size() >= 5 && path.compare(0, 5, "s3://") == 0; }

uint64_t ChunkBytes() {
  static const uint64_t chunk = GetDownloadChunkSize();
  return chunk;
}

// Subtracts a grant from a list's budgets, each clamped at 0.
void Charge(RemoteObjMetaList& list, const PrefetchGrant& grant) {
  if (grant.bytes < 0 || grant.chunks < 0) return;
  list.bytes_budget_ = std::max<int64_t>(list.bytes_budget_ - grant.bytes, 0);
  list.chunks_budget_ = std::max<int64_t>(list.chunks_budget_ - grant.chunks, 0);
}

void GiveBack(RemoteObjMetaList& list, const PrefetchGrant& grant) {
  if (grant.bytes > 0 && grant.chunks > 0) {
    list.bytes_budget_ += grant.bytes;
    list.chunks_budget_ += grant.chunks;
  }
}

}  // namespace

std::string ReadAheadSource::CommandLineFile(int32_t pid) { return "/proc/" + std::to_string(pid) + "/cmdline"; }

std::string ReadAheadSource::ProgramName() { return program_invocation_short_name; }

FileOrder::FileOrder(std::shared_ptr<UriMap> map) : uri_map_(std::move(map)) {
  for (int i = 0; i < 5; ++i) lists_[i] = CreateOrdering(nullptr, uri_map_, i);
}

int FileOrder::DetectOrder(const std::deque<std::string>& recent) {
  if (recent.size() != kRecentPaths) return -1;
  std::vector<int> candidates = {0, 1, 2, 3, 4};
  for (size_t i = 0; i + 1 < recent.size(); ++i) {
    RemoteObjMeta* e = uri_map_->Find(recent[i]);
    if (!e) return -1;
    std::vector<int> kept;
    for (int p : candidates) {
      const int k = lists_[p]->kind_;
      RemoteObjMeta* n = e->next[k];
      while (n && n->isDir) n = n->next[k];
      if (n && n->uri == recent[i + 1]) kept.push_back(p);
    }
    candidates.swap(kept);
    if (candidates.empty()) return -1;
  }
  if (candidates.size() == 1) {
    order_ = candidates[0];
  } else {
    // Arrival order with and without expansion explain the same opens; once
    // expansion has been in force the plain one takes over.
    bool hasThree = std::find(candidates.begin(), candidates.end(), 3) != candidates.end();
    order_ = order_ == 2 && hasThree ? 3 : candidates[0];
  }
  return 1;
}

ReadAheadObjLevelCache::ReadAheadObjLevelCache(ReadAheadSource* source, int32_t pid)
    : source_(source),
      uri_map_(std::make_shared<UriMap>()),
      file_order_(std::make_unique<FileOrder>(uri_map_)),
      pid_(pid),
      seq_detector_(kRecentPaths) {}

ReadAheadObjLevelCache::~ReadAheadObjLevelCache() { uri_map_->CloseEntries(); }

int ReadAheadObjLevelCache::Order() {
  std::lock_guard<std::mutex> guard(mutex_);
  MergePendingListing();
  return file_order_->order_;
}

std::vector<std::string> ReadAheadObjLevelCache::OrderingUris(int position) {
  std::lock_guard<std::mutex> guard(mutex_);
  MergePendingListing();
  return file_order_->lists_[position]->Uris();
}

bool ReadAheadObjLevelCache::HoldsFile(const std::string& uri) {
  std::lock_guard<std::mutex> guard(mutex_);
  MergePendingListing();
  RemoteObjMeta* e = uri_map_->Find(uri);
  return e && e->file;
}

size_t ReadAheadObjLevelCache::MapSize() {
  std::lock_guard<std::mutex> guard(mutex_);
  MergePendingListing();
  return uri_map_->Size();
}

bool ReadAheadObjLevelCache::CanPrefetch(const RemoteObjMetaList& list) const {
  return list.chunks_budget_ > 0 && static_cast<int64_t>(ChunkBytes()) < list.bytes_budget_;
}

int ReadAheadObjLevelCache::Prefetch(RemoteObjMeta* entry, uint64_t budget, int flags, PrefetchGrant& out) {
  if ((flags & 3) || entry->file) {
    CloudLogPrintf(LOG_DEV, "Cannot prefetch: %s - already prefetching or invalid flags?", entry->uri.c_str());
    return -1;
  }
  CloudLogPrintf(LOG_DEV, "Prefetching: %s - access hint: %d", entry->uri.c_str(), entry->grant.hint);
  entry->file = source_->OpenAhead(entry->uri, entry->size, flags, budget, entry->grant);
  if (!entry->file) return -1;
  out = entry->grant;
  return 0;
}

int ReadAheadObjLevelCache::ExpandInPlace(RemoteObjMetaList& list, RemoteObjMeta* p) {
  const int k = list.kind_;
  std::unique_ptr<RemoteObjMetaList> working = list.NewInstance(uri_map_, true);
  std::string dir = p->uri;
  if (list.ExpandDirectory(dir, *working, source_->FileSystem()) == -1) return -1;
  if (working->head_ && working->tail_) {
    working->tail_->next[k] = p->next[k];
    p->next[k] = working->head_;
    if (list.tail_ == p) list.tail_ = working->tail_;
    working->Reset();
  }
  p->expanded = true;
  return 0;
}

int ReadAheadObjLevelCache::FillCache(RemoteObjMetaList& list, RemoteObjMeta* from) {
  const int k = list.kind_;
  int n = kFillLimit;
  RemoteObjMeta* p = from;
  while (p && CanPrefetch(list) && n > 0) {
    if (p->file) {
      // already open ahead
    } else if (p->isDir) {
      if (!p->expanded && list.expand_dirs_ && ExpandInPlace(list, p) == -1) return -1;
    } else {
      PrefetchGrant grant;
      if (Prefetch(p, static_cast<uint64_t>(list.bytes_budget_), 0, grant) == -1) return -1;
      Charge(list, grant);
      if (!list.cache_start_) list.cache_start_ = p;
      --n;
    }
    p = p->next[k];
  }
  list.cache_end_ = p;
  return 0;
}

int ReadAheadObjLevelCache::PruneCache(RemoteObjMetaList& list, RemoteObjMeta* hit,
                                       std::unique_ptr<ClientFile>& out) {
  if (!hit || !list.cache_start_) return -1;
  const int k = list.kind_;
  int64_t distance = 0;
  RemoteObjMeta* p = list.cache_start_;
  while (p && p != hit) {
    p = p->next[k];
    ++distance;
  }
  if (!p) distance = 0;  // the hit lies outside the window's chain
  p = list.cache_start_;
  for (int64_t i = 0; i < distance - kKeptBeforeHit && p; ++i, p = p->next[k]) {
    if (!p->file) continue;
    PrefetchGrant grant = p->grant;
    p->CloseFile();
    GiveBack(list, grant);
  }
  if (distance > kKeptBeforeHit) list.cache_start_ = p;
  PrefetchGrant grant = hit->grant;
  bool had = hit->file != nullptr;
  out = std::move(hit->file);
  hit->grant.bytes = 0;
  hit->grant.chunks = 0;
  if (had) GiveBack(list, grant);
  CloudLogPrintf(LOG_DIAG, "PruneCache: cache_start_ is now %s",
                 list.cache_start_ ? list.cache_start_->uri.c_str() : "(none)");
  return 0;
}

void ReadAheadObjLevelCache::CollectWindow(const RemoteObjMetaList& list, EntrySet& set) const {
  for (RemoteObjMeta* p = list.cache_start_; p && p != list.cache_end_; p = p->next[list.kind_]) set.insert(p);
}

int ReadAheadObjLevelCache::RefillCache(RemoteObjMetaList& list, RemoteObjMeta* from, EntrySet& set) {
  const int k = list.kind_;
  RemoteObjMeta* p = from;
  while (p && CanPrefetch(list)) {
    if (p->isDir) {
      if (!p->expanded && list.expand_dirs_ && ExpandInPlace(list, p) == -1) return -1;
    } else if (p->file) {
      Charge(list, p->grant);
      set.erase(p);
      if (!list.cache_start_) list.cache_start_ = p;
    } else {
      PrefetchGrant grant;
      if (Prefetch(p, static_cast<uint64_t>(list.bytes_budget_), 0, grant) == -1) return -1;
      Charge(list, grant);
      set.erase(p);
      if (!list.cache_start_) list.cache_start_ = p;
    }
    p = p->next[k];
  }
  list.cache_end_ = p;
  return 0;
}

int ReadAheadObjLevelCache::RefillFromEntry(RemoteObjMetaList& list, RemoteObjMeta* entry,
                                            RemoteObjMetaList* old, EntrySet& set) {
  int result = 0;
  if (RemoteObjMeta* next = entry->next[list.kind_]) result = RefillCache(list, next, set);
  if (old) {
    for (RemoteObjMeta* e : set)
      if (e->file) e->CloseFile();  // the old list's budgets were reset already
  }
  return result;
}

std::unique_ptr<ClientFile> ReadAheadObjLevelCache::getClientFile(const std::string& path) {
  if (disabled_ || control_disabled_) return nullptr;
  if (!IsS3Path(path)) return nullptr;
  std::lock_guard<std::mutex> guard(mutex_);
  ReadCommandLine();
  MergePendingListing();
  if (recent_.size() >= kRecentPaths) recent_.pop_front();
  recent_.push_back(path);
  FileOrder& order = *file_order_;
  RemoteObjMeta* entry = uri_map_->Find(path);
  if (entry && entry->file) {
    CloudLogPrintf(LOG_DEV,
                   "ReadAheadObjLevelCache::getClientFile(): cache hit (%s) - order is %d - detected: %d - dirlist: %p",
                   path.c_str(), order.order_, order_detected_ ? 1 : 0, static_cast<void*>(dirlist_));
    if (!order_detected_ || !dirlist_) {
      entry->grant.bytes = 0;
      entry->grant.chunks = 0;
      return std::move(entry->file);
    }
    std::unique_ptr<ClientFile> file;
    if (PruneCache(*dirlist_, entry, file) == -1) {
      CloudLogPrintf(LOG_WARNING, "PruneCache() for %s failed", path.c_str());
      disabled_ = true;
      return nullptr;
    }
    CloudLogPrintf(LOG_TRACE, "FillCacheAfterHit");
    if (dirlist_->cache_end_ && FillCache(*dirlist_, dirlist_->cache_end_) == -1) {
      disabled_ = true;
      if (file) (void)file->close();
      return nullptr;
    }
    return file;
  }
  if (entry) {
    CloudLogPrintf(LOG_DEV, "ReadAheadObjLevelCache::getClientFile(): cache miss (%s) - order is %d - misses: %llu/%ld",
                   path.c_str(), order.order_, static_cast<unsigned long long>(misses_), 2L);
    if (misses_ < 3) {
      ++misses_;
      return nullptr;
    }
    int found = order.DetectOrder(recent_);
    if (found == -1) {
      CloudLogPrintf(LOG_TRACE, "file_order_->DetectOrder() returned %d, setting order_detected_ = false", found);
      order_detected_ = false;
      ++misses_;
      return nullptr;
    }
    RemoteObjMetaList* old = dirlist_;
    dirlist_ = order.lists_[order.order_].get();
    EntrySet set;
    if (old) {
      CollectWindow(*old, set);
      old->ResetWindow();
    }
    if (RefillFromEntry(*dirlist_, entry, old, set) == -1) {
      disabled_ = true;
    } else {
      misses_ = 0;
      order_detected_ = true;
    }
    return nullptr;
  }
  CloudLogPrintf(LOG_DEV, "Entry not found in the cache: %s", path.c_str());
  seq_detector_.Record(path);
  if (seq_detector_.IsSequential()) {
    CloudLogPrintf(LOG_DEV, "Sequential access detected: %s", path.c_str());
    AddSequence(path);
  }
  return nullptr;
}

void ReadAheadObjLevelCache::AddSequence(const std::string& path) {
  std::string full = path, dir, base;
  (void)SplitPathDirBase(full, dir, base, 0);
  DirEntryList listing;
  if (source_->FileSystem()->readDir(dir.c_str(), &listing, 0) == -1) return;
  const std::string prefix = seq_detector_.Prefix(base);
  std::map<int, std::pair<std::string, uint64_t>> numbered;
  for (const auto& item : listing) {
    if (!prefix.empty() && item->name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string p;
    int number = 0;
    if (!seq_detector_.Split(item->name, &p, &number)) continue;
    numbered[number] = {item->name, item->attributes ? item->attributes->size : 0};
  }
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  RemoteObjMetaList& fifo = *file_order_->lists_[2];
  for (const auto& [number, named] : numbered) {
    const std::string uri = dir + named.first;
    CloudLogPrintf(LOG_DEV, "SEQ FIFO: Adding %s with size %lu", uri.c_str(), static_cast<unsigned long>(named.second));
    RemoteObjMeta* e = uri_map_->Find(uri);
    if (!e) e = uri_map_->Insert(std::make_unique<RemoteObjMeta>(uri, 0, named.second, false, 0));
    fifo.Append(e);
  }
}

RemoteObjMeta* ReadAheadObjLevelCache::AddNamedPath(const std::string& uri, uint64_t size, int position) {
  auto made = std::make_unique<RemoteObjMeta>(uri, 0, size, source_->FileSystem(), 0);
  RemoteObjMeta* e = uri_map_->Insert(std::move(made));
  file_order_->lists_[position]->Append(e);
  return e;
}

void ReadAheadObjLevelCache::ResetAll() {
  for (auto& list : file_order_->lists_) {
    list->Reset();
    list->ResetWindow();
  }
  uri_map_->CloseEntries();
  file_order_->order_ = -1;
}

void ReadAheadObjLevelCache::UnlinkEverywhere(RemoteObjMeta* entry) {
  for (auto& list : file_order_->lists_) list->Unlink(entry);
  for (auto& link : entry->next) link = nullptr;
}

int ReadAheadObjLevelCache::SetControl(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(mutex_);
  MergePendingListing();
  if (name == "disable") {
    control_disabled_ = value == "1";
    return 0;
  }
  if (name == "no_populate") {
    no_populate_ = value == "1";
    return 0;
  }
  if (name == "fileset") {
    SetFileSet(value);
    return 0;
  }
  if (name == "thread_count") {
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || errno == ERANGE || n > INT_MAX || n < INT_MIN) return -1;
    source_->RaisePoolThreads(n);
    return 0;
  }
  return -1;
}

void ReadAheadObjLevelCache::SetFileSet(const std::string& value) {
  ResetAll();
  bool added = false;
  size_t at = 0;
  for (size_t end; (end = value.find('>', at)) != std::string::npos; at = end + 1) {
    const std::string path = value.substr(at, end - at);
    std::string cloud;
    if (!source_->ResolveS3Path(path, cloud) || cloud.empty()) continue;
    struct stat st {};
    if (source_->FileSystem()->stat(cloud.c_str(), &st, true, nullptr) == -1) {
      CloudLogPrintf(LOG_DEV, "Problem calling stat on: %s", cloud.c_str());
      continue;
    }
    (void)AddNamedPath(cloud, static_cast<uint64_t>(st.st_size), 3);
    added = true;
  }
  if (added) InstallFileSet(3);
}

void ReadAheadObjLevelCache::InstallFileSet(int position) {
  FileOrder& order = *file_order_;
  order.order_ = position;
  dirlist_ = order.lists_[position].get();
  if (dirlist_->head_ && FillCache(*dirlist_, dirlist_->head_) == -1) disabled_ = true;
  fileset_ = true;
  order_detected_ = true;
}
