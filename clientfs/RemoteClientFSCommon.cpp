#include "clientfs/RemoteClientFSCommon.h"

#include <sys/stat.h>

#include "clientfs/FileAttrib.h"
#include "common/CloudLog.h"
#include "common/ThreadPool.h"

namespace RemoteClientFSCommon {

void DirQueue::Push(DirQueueEntry entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(entry));
    ++outstanding_;
  }
  changed_.notify_all();
}

std::optional<DirQueueEntry> DirQueue::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !queue_.empty() || outstanding_ == 0; });
  if (queue_.empty()) return std::nullopt;
  DirQueueEntry entry = std::move(queue_.front());
  queue_.pop_front();
  return entry;
}

void DirQueue::Done() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --outstanding_;
  }
  changed_.notify_all();
}

std::string ReplacePathPrefix(const std::string& path, const std::string& from, const std::string& to) {
  if (from.empty()) return to + path;
  if (path.compare(0, from.size(), from) == 0) return to + path.substr(from.size());
  return path;
}

namespace {

bool IsLinkFamily(char kind) {
  return kind == CloudList::kSymlink || CloudList::IsHardLinkName(kind) || CloudList::IsHardLinkOriginal(kind);
}

int StatusOf(RenameState& state) {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.status;
}

// Keeps the errno of the first failure: the caller's errno comes from it,
// whichever thread failed.
void Fail(RenameState& state) {
  const int error = errno != 0 ? errno : EIO;
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.status == 0) state.error = error;
  state.status = 2;
}

// Counts a finished move unless the tree move has failed meanwhile.
void CountMoved(RenameState& state) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.status == 0) state.moved.fetch_add(1);
}

// One listing task: fills the directory's entries and queues its
// subdirectories.
void ListDirectory(const DirQueueEntry& dir, const DirLister& list, DirQueue& queue, RenameState& state) {
  CloudList::RecordList records;
  if (list(dir.path, &records) != 0) {
    CloudLogPrintf(LOG_DEBUG, "Directory %s cannot be listed although its parent listed it", dir.path.c_str());
    // Moving it as an empty directory would report success while its
    // objects stay under the old name.
    Fail(state);
    return;
  }
  for (const CloudList::RecordPtr& record : records) {
    if (record->kind == CloudList::kDirectory) {
      std::string path = record->path;
      if (path.empty() || path.back() != '/') path += '/';
      auto child = std::make_unique<FileListEntryDir>(path);
      FileList* childEntries = &child->entries;
      dir.entries->push_back(std::move(child));
      queue.Push(DirQueueEntry{path, childEntries});
    } else if (IsLinkFamily(record->kind)) {
      dir.entries->push_back(std::make_unique<FileListEntryLink>(record->path, record));
    } else {
      dir.entries->push_back(std::make_unique<FileListEntryFile>(record->path));
    }
  }
}

void ListTree(const DirQueueEntry& root, const DirLister& list, ThreadPool& pool, RenameState& state) {
  DirQueue queue;
  queue.Push(root);
  while (std::optional<DirQueueEntry> dir = queue.Take()) {
    try {
      (void)pool.enqueueWithStartTime(ThreadPool::TimePoint{}, [dir = *dir, &list, &queue, &state] {
        ListDirectory(dir, list, queue, state);
        queue.Done();
      });
    } catch (const std::exception&) {
      errno = EAGAIN;
      Fail(state);  // no thread for it: the tree is incomplete
      queue.Done();
    }
  }
  pool.RunDelayedNowAndWait();
}

void MoveFile(RemoteClientFS& fileSystem, const std::string& from, const std::string& to, RenameState& state) {
  if (fileSystem.move(from, to, 0, true, false) != 0) {
    CloudLogPrintf(LOG_ERROR, "Failed to move %s to %s", from.c_str(), to.c_str());
    Fail(state);
    return;
  }
  CountMoved(state);
}

void MoveLink(const LinkMover& moveLink, const CloudList::RecordPtr& record, const std::string& to,
              RenameState& state) {
  if (moveLink(record, to) != 0) {
    CloudLogPrintf(LOG_ERROR, "Failed to move link %s to %s", record->path.c_str(), to.c_str());
    Fail(state);
    return;
  }
  CountMoved(state);
}

// Queues one task; false when the pool cannot take it.
template <typename Task>
bool Queue(ThreadPool& pool, Task task) {
  try {
    (void)pool.enqueueWithStartTime(ThreadPool::TimePoint{}, std::move(task));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A directory the walk made at the destination, and the source's times,
// which it gets back once its entries landed.
struct VisitedDir {
  std::string source;
  std::string destination;
  NFSSetAttrib times;
};

// Breadth first: each destination directory is made before the tasks for
// its entries are queued. The visited directories, in order.
std::vector<VisitedDir> WalkTree(const DirQueueEntry& root, const std::string& from, const std::string& to,
                                 RemoteClientFS& fileSystem, const LinkMover& moveLink, ThreadPool& pool,
                                 RenameState& state) {
  std::vector<VisitedDir> visited;
  std::deque<DirQueueEntry> walk{root};
  while (!walk.empty() && StatusOf(state) == 0) {
    const DirQueueEntry dir = walk.front();
    walk.pop_front();
    const std::string destination = ReplacePathPrefix(dir.path, from, to);
    struct stat st{};
    if (fileSystem.stat(dir.path.c_str(), &st, true, nullptr) != 0) {
      CloudLogPrintf(LOG_ERROR, "Failed to stat directory %s while trying to rename to %s", dir.path.c_str(),
                     destination.c_str());
      Fail(state);
      break;
    }
    // Either may fail on a bucket without directories or attributes; the
    // files below still land.
    (void)fileSystem.mkdir(destination.c_str(), st.st_mode & 07777);
    NFSSetAttrib change;
    change.mode = static_cast<int32_t>(st.st_mode & 07777);
    change.uid = static_cast<int32_t>(st.st_uid);
    change.gid = static_cast<int32_t>(st.st_gid);
    change.atimeSeconds = st.st_atim.tv_sec;
    change.atimeNanoseconds = static_cast<uint32_t>(st.st_atim.tv_nsec);
    change.mtimeSeconds = st.st_mtim.tv_sec;
    change.mtimeNanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    change.inode = st.st_ino;
    (void)fileSystem.setAttr(destination.c_str(), change);
    NFSSetAttrib times;
    times.atimeSeconds = change.atimeSeconds;
    times.atimeNanoseconds = change.atimeNanoseconds;
    times.mtimeSeconds = change.mtimeSeconds;
    times.mtimeNanoseconds = change.mtimeNanoseconds;
    visited.push_back(VisitedDir{dir.path, destination, times});
    CountMoved(state);
    for (const std::unique_ptr<FileListEntry>& entry : *dir.entries) {
      if (StatusOf(state) != 0) break;
      if (entry->IsDir()) {
        walk.push_back(DirQueueEntry{entry->path, &static_cast<FileListEntryDir&>(*entry).entries});
        continue;
      }
      std::string target = ReplacePathPrefix(entry->path, from, to);
      bool queued = false;
      if (entry->IsLink()) {
        CloudList::RecordPtr record = static_cast<FileListEntryLink&>(*entry).record;
        queued = Queue(pool, [&moveLink, record, target, &state] { MoveLink(moveLink, record, target, state); });
      } else {
        queued = Queue(pool, [&fileSystem, source = entry->path, target, &state] {
          MoveFile(fileSystem, source, target, state);
        });
      }
      if (!queued) {
        errno = EAGAIN;
        Fail(state);
      }
    }
  }
  return visited;
}

}  // namespace

int64_t MoveTree(const std::string& from, const std::string& to, RemoteClientFS& fileSystem, const DirLister& list,
                 const LinkMover& moveLink) {
  RenameState state;
  FileList tree;
  tree.push_back(std::make_unique<FileListEntryDir>(from));
  const DirQueueEntry root{from, &static_cast<FileListEntryDir&>(*tree.front()).entries};
  ThreadPool pool(kRenamePoolName, kRenamePoolThreads, 1);

  ListTree(root, list, pool, state);
  std::vector<VisitedDir> visited;
  if (StatusOf(state) == 0) visited = WalkTree(root, from, to, fileSystem, moveLink, pool, state);
  pool.RunDelayedNowAndWait();
  pool.Stop(false);

  const int64_t moved = state.moved.load();
  if (StatusOf(state) != 0) {
    std::lock_guard<std::mutex> lock(state.mutex);
    errno = state.error;
    return moved > 0 ? -moved : -1;
  }
  // Each entry that landed made its new directory's time now; a renamed
  // directory keeps its own, so each gets the source's back.
  for (const VisitedDir& dir : visited) (void)fileSystem.setAttr(dir.destination.c_str(), dir.times);
  // Children before their parents; a directory something new landed in
  // since stays, which is what rmdir's refusal is for.
  for (auto it = visited.rbegin(); it != visited.rend(); ++it) (void)fileSystem.rmdir(it->source.c_str());
  return moved;
}

}  // namespace RemoteClientFSCommon
