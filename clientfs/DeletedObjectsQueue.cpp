/*
 * Keeps the keys waiting for background deletion and settles races between a delete and a new
 * object at the same key. Push files a key and asks for a worker run; Cancel takes it out again or
 * waits until its delete is over. The derived queue supplies the worker, the deleting and the
 * in-flight checks.
 */
#include "clientfs/DeletedObjectsQueue.h"

#include <algorithm>
#include <chrono>

namespace {

// Wall-clock time, so it can jump when the system clock is set.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Adds the slash to the last part that is in use: name "a/b" becomes "a/b/", an empty name with
// prefix "p" gives prefix "p/". With both empty the location stays as it is.
CLOUDURI AsDirectory(const CLOUDURI& uri) {
  CLOUDURI dir = uri;
  if (dir.name.empty()) {
    if (!dir.prefix.empty() && dir.prefix.back() != '/') dir.prefix += '/';
  } else if (dir.name.back() != '/') {
    dir.name += '/';
  }
  return dir;
}

}  // namespace

void RemoteClientFS::DeletedObjectsQueue::Push(const CLOUDURI& uri, bool isDirectory) {
  bool schedule = false;
  bool urgent = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previousPushUs_ = latestPushUs_;
    latestPushUs_ = NowUs();
    std::string queuedText;
    if (isDirectory) {
      // Directories go to the single queue even in batch mode, which is why Cancel has scanQueue.
      pending_.push_back(AsDirectory(uri));
      queuedText = owner_->UriText(pending_.back());
    } else if (mode_ == kBatch) {
      bucketGroups_[uri.bucket].push_back(uri);
      queuedText = owner_->UriText(uri);
    } else {
      pending_.push_back(uri);
      queuedText = owner_->UriText(uri);
    }
    NoteQueued(queuedText, true, true);
    if (mode_ == kBatch) {
      // With the default threshold of 100, the 99th waiting key still takes the delay and the
      // 100th asks for an immediate run.
      urgent = PendingCount() >= BatchThreshold();
      // Schedule is not called again while a job is scheduled, so this zero is what tells that job
      // to stop waiting.
      if (urgent) batchStartUs_ = 0;
      if (!scheduled_) scheduled_ = schedule = true;
    } else {
      schedule = true;
    }
  }
  // Outside the mutex: a queue whose worker pool is stopping runs the job
  // on this thread, and the job takes the mutex itself.
  if (schedule) Schedule(urgent);
}

void RemoteClientFS::DeletedObjectsQueue::Cancel(const CLOUDURI& uri, bool scanQueue,
                                                 bool skipQueue) {
  std::string text = owner_->UriText(uri);
  bool removed = false;
  if (!skipQueue) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The entry must match exactly, so a directory is found only if uri already carries its
    // trailing slash.
    if (scanQueue || mode_ != kBatch) {
      auto it = std::find(pending_.begin(), pending_.end(), uri);
      if (it != pending_.end()) {
        pending_.erase(it);
        removed = true;
      }
    } else if (auto group = bucketGroups_.find(uri.bucket); group != bucketGroups_.end()) {
      auto it = std::find(group->second.begin(), group->second.end(), uri);
      if (it != group->second.end()) {
        group->second.erase(it);
        if (group->second.empty()) bucketGroups_.erase(group);
        removed = true;
      }
    }
  }
  if (removed) {
    NoteQueued(text, false, false);
  } else {
    if (IsBeingDeleted(text)) {
      std::lock_guard<std::mutex> lock(mutex_);
      // A delete in flight may belong to a batch, so the batch is hurried before the wait.
      batchStartUs_ = 0;
    }
    WaitForDelete(text);
  }
  // The same key as a directory (or as a file, when it was given as one)
  // may be on its way out too.
  if (!text.empty() && text.back() == '/')
    text.pop_back();
  else
    text.push_back('/');
  if (IsBeingDeleted(text)) {
    std::lock_guard<std::mutex> lock(mutex_);
    batchStartUs_ = 0;
  }
  WaitForDelete(text);
}

bool RemoteClientFS::DeletedObjectsQueue::HasPendingWork() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_ || PendingCount() != 0 || jobsInProgress_ != 0;
}

size_t RemoteClientFS::DeletedObjectsQueue::PendingCount() const {
  size_t count = pending_.size();
  for (const auto& [bucket, group] : bucketGroups_) count += group.size();
  return count;
}
