#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "cloud/client/UpstreamManager.h"
#include "common/CloudLog.h"
#include "common/RetryExponential.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metadata/MetadataHelpers.h"
#include "metadata/SpPathKeys.h"
#include "upload/WriteCache.h"

namespace {

constexpr useconds_t kDeletePollUs = 10000;

// The process-wide totals, shared by every queue.
std::mutex totalsMutex;
ObjectDeletedObjectsQueue::Totals totals;

int64_t NowUs() { return ThreadPool::Now().time_since_epoch().count(); }

// The parent directory of a URI text, with its trailing "/"; empty for a
// bucket root or above.
std::string ParentDirectoryOf(std::string path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
  const size_t scheme = path.find("://");
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || scheme == std::string::npos || slash < scheme + 3) return "";
  if (path.find('/', scheme + 3) == std::string::npos) return "";
  return path.substr(0, slash + 1);
}

}  // namespace

ObjectDeletedObjectsQueue::Totals ObjectDeletedObjectsQueue::ProcessTotals() {
  std::lock_guard<std::mutex> lock(totalsMutex);
  return totals;
}

void ObjectDeletedObjectsQueue::Schedule(bool urgent) {
  if (draining_.load()) return;  // Drain's loop takes what is pending
  ThreadPool::TimePoint start{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!urgent && latestPushUs_ - previousPushUs_ <= kRapidPushUs && batchStartUs_ != 0)
      start = ThreadPool::TimePoint(std::chrono::microseconds(batchStartUs_ + int64_t{BatchDelayMs()} * 1000));
  }
  try {
    UpstreamManager::Instance().EnqueueGeneral(start, [this] { RunJob(); });
    return;
  } catch (const std::runtime_error&) {
    // The pool is stopping: nothing queued there would run any more.
  }
  RunOnThisThread();
}

void ObjectDeletedObjectsQueue::RunOnThisThread() {
  // A job run here may schedule the next one; that one runs in this loop
  // rather than one level deeper.
  static thread_local bool running = false;
  static thread_local bool again = false;
  if (running) {
    again = true;
    return;
  }
  running = true;
  do {
    again = false;
    RunJob();
  } while (again);
  running = false;
}

void ObjectDeletedObjectsQueue::Drain() {
  draining_.store(true);
  for (;;) {
    bool pending = false;
    bool running = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending = PendingCount() != 0;
      running = jobsInProgress_ != 0;
    }
    if (pending)
      RunJob();
    else if (running)
      usleep(kDeletePollUs);
    else
      break;
  }
}

bool ObjectDeletedObjectsQueue::IsBeingDeleted(const std::string& uriText) {
  return fs_->MetadataMap()->IsDeleteRequestedByLiveProcess(uriText);
}

void ObjectDeletedObjectsQueue::NoteQueued(const std::string& uriText, bool queued, bool second) {
  CommonCacheMetadataMap* map = fs_->MetadataMap();
  (void)map->SetNeedsDeleteSynchronization(uriText, map->NextCacheTransId(), queued, second);
}

void ObjectDeletedObjectsQueue::WaitForDelete(const std::string& uriText) {
  if (!IsBeingDeleted(uriText)) return;
  CloudLogPrintf(LOG_TRACE, "Waiting for delete to complete %s", uriText.c_str());
  while (IsBeingDeleted(uriText)) usleep(kDeletePollUs);
  CloudLogPrintf(LOG_TRACE, "Delete completed %s", uriText.c_str());
}

void ObjectDeletedObjectsQueue::Release(const std::string& path, bool expire, int form) {
  NoteQueued(path, false, false);
  if (!expire) return;
  CommonCacheMetadataMap* map = fs_->MetadataMap();
  (void)map->MakeExpired(map->NextCacheTransId(), path, form);
  // The parent's listing no longer names the object either: it must be
  // fetched again too, or the object would stay hidden while it exists.
  const std::string parent = ParentDirectoryOf(path);
  if (!parent.empty()) (void)map->MakeExpired(map->NextCacheTransId(), parent, kFormDir);
}

int ObjectDeletedObjectsQueue::TakeEntries(Job& job) {
  if (jobsInProgress_ >= kMaxJobsInProgress) return 2;
  int next = 0;
  size_t budget = BatchThreshold();
  for (auto group = bucketGroups_.begin(); group != bucketGroups_.end() && budget > 0;) {
    std::vector<CLOUDURI>& entries = group->second;
    std::shared_ptr<CloudClient> client = fs_->CloudClientFor(owner_->UriText(entries.front()), false);
    const bool single = client && fs_->DeletesOneByOne(*client);
    if (single || entries.size() > budget) {
      const size_t taken = single ? 1 : budget;
      std::vector<CLOUDURI>& into = job.files[group->first];
      into.assign(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(taken));
      entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(taken));
      if (entries.empty()) bucketGroups_.erase(group);
      job.singleFiles = single;
      if (PendingCount() != 0) next = 1;
      break;
    }
    budget -= entries.size();
    job.files[group->first] = std::move(entries);
    group = bucketGroups_.erase(group);
  }
  // A directory is taken only once every file pushed before it has been
  // taken (by this job or an earlier one): its files are the ones rm -r or
  // a tree move removed just before, and its status must not see them.
  if (!job.files.empty()) {
    job.fileTicket = ++fileTickets_;
    std::lock_guard<std::mutex> files(filesMutex_);
    fileJobsInFlight_.insert(job.fileTicket);
  }
  const bool filesLeft = !bucketGroups_.empty();
  while (!filesLeft && !pending_.empty()) {
    std::shared_ptr<CloudClient> client = fs_->CloudClientFor(owner_->UriText(pending_.front()), false);
    if (client && fs_->DeletesOneByOne(*client)) {
      if (job.directories.empty()) {
        job.directories.push_back(pending_.front());
        pending_.pop_front();
        job.singleDirectories = true;
      }
      if (!pending_.empty()) next = 1;
      break;
    }
    job.directories.push_back(pending_.front());
    pending_.pop_front();
  }
  if (!job.directories.empty()) {
    job.directoryTicket = directoryTickets_++;
    job.filesBefore = fileTickets_;
  }
  if (filesLeft) next = 1;
  batchStartUs_ = NowUs();
  scheduled_ = false;
  return next;
}

void ObjectDeletedObjectsQueue::RunJob() {
  Job job;
  int next = 0;
  size_t inProgress = 0;
  size_t files = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    next = TakeEntries(job);
    for (const auto& [bucket, entries] : job.files) files += entries.size();
    if (files + job.directories.size() != 0) {
      inProgress = ++jobsInProgress_;
      std::lock_guard<std::mutex> totalsLock(totalsMutex);
      job.number = ++totals.jobs;
    }
    if (next != 0) scheduled_ = true;
  }
  if (next != 0) Schedule(next == 1);
  if (files + job.directories.size() == 0) return;
  {
    std::lock_guard<std::mutex> totalsLock(totalsMutex);
    totals.queued += files + job.directories.size();
  }
  CloudLogPrintf(LOG_DEBUG, "Running delete job %lu: files to delete:%lu, dirs to delete:%lu. jobs in progress: %lu",
                 static_cast<unsigned long>(job.number), static_cast<unsigned long>(files),
                 static_cast<unsigned long>(job.directories.size()), static_cast<unsigned long>(inProgress));

  DeleteFiles(job);
  if (job.fileTicket != 0) {
    std::lock_guard<std::mutex> files(filesMutex_);
    fileJobsInFlight_.erase(job.fileTicket);
    filesDone_.notify_all();
  }
  DeleteDirectories(job);

  Totals now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --jobsInProgress_;
    std::lock_guard<std::mutex> totalsLock(totalsMutex);
    totals.failures += job.failures;
    now = totals;
  }
  CloudLogPrintf(LOG_DEBUG, "Delete job %lu finished with %lu failures. Deletions queued total: %lu Failures total: %lu",
                 static_cast<unsigned long>(job.number), static_cast<unsigned long>(job.failures),
                 static_cast<unsigned long>(now.queued), static_cast<unsigned long>(now.failures));
}

void ObjectDeletedObjectsQueue::WaitForFileJobs(uint64_t ticket) {
  std::unique_lock<std::mutex> files(filesMutex_);
  filesDone_.wait(files, [&] { return fileJobsInFlight_.empty() || *fileJobsInFlight_.begin() > ticket; });
}

void ObjectDeletedObjectsQueue::DeleteFiles(Job& job) {
  CommonCacheMetadata& cache = fs_->ObjectCache();
  for (auto& [bucket, entries] : job.files) {
    std::shared_ptr<CloudClient> client = fs_->CloudClientFor(owner_->UriText(entries.front()), false);
    if (!client) {
      // Nothing can delete them: they show again at the next lookup.
      for (const CLOUDURI& entry : entries) {
        Release(owner_->UriText(entry), true, kFormAsGiven);
        ++job.failures;
      }
      continue;
    }
    // Whether the store still holds the path as deleted; false once the
    // object was made again.
    auto stillDeleted = [&](const std::string& path) {
      StatInfoResult r = cache.LookupStatInfo(path, false, client, StatReportDeleted | StatSizeFromOpenWriters);
      return !r.record && r.flagsOrErrno == ENODATA;
    };
    std::vector<CLOUDURI> doomed;
    for (const CLOUDURI& entry : entries) {
      const std::string path = owner_->UriText(entry);
      WriteCache::SynchronizeWait(entry, SpPathKeys(&cache.map, path));
      if (stillDeleted(path)) {
        doomed.push_back(entry);
        continue;
      }
      CloudLogPrintf(LOG_DEBUG, "File %s is no longer marked for deletion. Skipping removal", path.c_str());
      Release(path, false, kFormAsGiven);
      ++job.failures;
    }
    if (doomed.empty()) continue;
    // A retry pass may come seconds later: a key made again meanwhile (by a
    // writer that did not wait for this job) is left alone.
    auto stillDoomed = [&](const CLOUDURI& entry) {
      const std::string path = owner_->UriText(entry);
      if (stillDeleted(path)) return true;
      CloudLogPrintf(LOG_DEBUG, "File %s is no longer marked for deletion. Not retrying its removal", path.c_str());
      return false;
    };
    std::vector<std::string> failed = fs_->DeleteObjects(client, bucket, doomed, job.singleFiles, false, stillDoomed);
    for (const CLOUDURI& entry : doomed) Release(owner_->UriText(entry), false, kFormAsGiven);
    for (const std::string& path : failed) {
      Release(path, true, kFormAsGiven);
      ++job.failures;
    }
  }
}

bool ObjectDeletedObjectsQueue::ClearHiddenFolder(Job& job, const std::shared_ptr<CloudClient>& client,
                                                          const CLOUDURI& entry, const std::string& path) {
  CommonCacheMetadata& cache = fs_->ObjectCache();
  if (!cache.map.IsPosixEnabledForCredentials(client->credentials)) return true;
  // With a stop flag the operation first looks: single-attribute objects,
  // or more than one page, leave everything for a closer look.
  auto remove = [&](bool* stop) { return fs_->RemoveHiddenFolderObjects(client, entry, job.singleDirectories, stop); };
  cache.RemoveCachedAttributesKey(entry);
  bool stop = false;
  if (remove(&stop) == 0 && !stop) return true;
  if (!cache.CollectAttributeObjectsOfPath(client, path).empty()) {
    CloudLogPrintf(LOG_ERROR, "Failed to remove dir, symlinks found: %s", path.c_str());
    Release(path, true, kFormDir);
    ++job.failures;
    return false;
  }
  cache.RemoveCachedAttributesKey(entry);
  RetryHelper policy(fs_->HiddenFolderRemovalName(job.singleDirectories), 32, 200, 1000, nullptr, 3.0f);
  const int retried = policy.RetryUntil([&] { return remove(nullptr); }, [](int r) { return r == 0; });
  if (retried == 0) return true;
  Release(path, true, kFormDir);
  CloudLogPrintf(LOG_ERROR, "Failed to remove directory: %s", path.c_str());
  ++job.failures;
  return false;
}

void ObjectDeletedObjectsQueue::DeleteDirectories(Job& job) {
  if (job.directories.empty()) return;
  // The files that were removed before these directories may still be
  // deleted by jobs running beside this one; until they are gone the
  // directories would look filled and be skipped.
  WaitForFileJobs(job.filesBefore);
  // A folder and its sub-folder removed one after the other (rm -r) may
  // sit in this job or in an earlier one: the sub-folder's object must be
  // gone before the folder's status is asked, or the folder would look
  // filled again. Jobs take their turn in the order they took directories,
  // and a job goes from the deepest directories up.
  std::unique_lock<std::mutex> turn(turnMutex_);
  turnChanged_.wait(turn, [&] { return directoryTurn_ == job.directoryTicket; });
  std::map<size_t, std::vector<CLOUDURI>, std::greater<size_t>> byDepth;
  for (const CLOUDURI& entry : job.directories) {
    const std::string path = owner_->UriText(entry);
    byDepth[static_cast<size_t>(std::count(path.begin(), path.end(), '/'))].push_back(entry);
  }
  for (const auto& [depth, entries] : byDepth) DeleteDirectoryLevel(job, entries);
  ++directoryTurn_;
  turnChanged_.notify_all();
}

void ObjectDeletedObjectsQueue::DeleteDirectoryLevel(Job& job, const std::vector<CLOUDURI>& level) {
  CommonCacheMetadata& cache = fs_->ObjectCache();
  struct BucketObjects {
    std::shared_ptr<CloudClient> client;
    std::vector<CLOUDURI> objects;
  };
  std::map<std::string, BucketObjects> byBucket;
  for (const CLOUDURI& entry : level) {
    std::string path = owner_->UriText(entry);
    if (path.empty() || path.back() != '/') path += '/';
    std::shared_ptr<CloudClient> client = fs_->CloudClientFor(path, false);
    if (!client) {
      Release(path, true, kFormDir);
      ++job.failures;
      continue;
    }
    StatInfoResult r = cache.LookupStatInfo(path, false, client, StatReportDeleted);
    if (r.record || r.flagsOrErrno != ENODATA) {
      CloudLogPrintf(LOG_DEBUG, "Directory %s is no longer marked for deletion. Skipping removal", path.c_str());
      Release(path, false, kFormDir);
      ++job.failures;
      continue;
    }
    const int status =
        client->RequestDirectoryStatus(entry, static_cast<int>(cache.GetObjectFlags(path, client)), -1);
    if (status == kDirStatusEntries) {
      // Something visible was created inside after the removal: the folder
      // is live again, and neither its attributes nor its object may go.
      Release(path, true, kFormDir);
      ++job.failures;
      continue;
    }
    // A listing that shows nothing (or failed) proves no object absent: the
    // directory object is deleted anyway, which costs nothing when it is
    // not there, while skipping it would leave the folder in the bucket.
    if (status != kDirStatusEmpty && status != kDirStatusUnknown && !ClearHiddenFolder(job, client, entry, path))
      continue;
    BucketObjects& objects = byBucket[entry.bucket];
    objects.client = client;
    objects.objects.push_back(fs_->DirectoryObjectOf(*client, entry));
  }
  for (auto& [bucket, objects] : byBucket) {
    std::vector<std::string> failed =
        fs_->DeleteObjects(objects.client, bucket, objects.objects, job.singleDirectories, true, {});
    for (const CLOUDURI& object : objects.objects)
      Release(fs_->DirectoryOfObject(*objects.client, owner_->UriText(object)), false, kFormDir);
    for (const std::string& path : failed) {
      Release(fs_->DirectoryOfObject(*objects.client, path), true, kFormDir);
      ++job.failures;
    }
  }
}
