// RemoteClientFSCommon: the tree move that the cloud file systems share.
// An object store has no directory rename, so a directory is moved by
// rebuilding its tree under the new prefix: MoveTreeParallel lists the
// whole source tree first (listings in parallel on a private "s3_rn"
// pool), then walks it breadth first on the calling thread, creating each
// destination directory with the source's mode, owner and modification
// time and handing every file and link to the pool, and at the end removes
// the emptied source directories, children first.
//
// Nothing is rolled back: after a failure what was moved stays at the
// destination, the rest at the source, and no source directory is removed.
// A directory that cannot be listed is a failure too, so that a rename
// never reports success while objects stay under the old name.
//
// One call owns its pool, queues and tree; no task outlives the call. The
// file system's operations must be callable from many threads at once.
#pragma once

#include <errno.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clientfs/RemoteClientFS.h"
#include "cloud/client/GetClient.h"
#include "cloud/client/TransportRecord.h"

namespace RemoteClientFSCommon {

// One name of the listed tree.
struct FileListEntry {
  explicit FileListEntry(std::string entryPath) : path(std::move(entryPath)) {}
  virtual ~FileListEntry() = default;
  [[nodiscard]] virtual bool IsDir() const { return false; }
  [[nodiscard]] virtual bool IsFile() const { return false; }
  [[nodiscard]] virtual bool IsLink() const { return false; }

  std::string path;  // the full URI text; a directory's ends with "/"
};
using FileList = std::vector<std::unique_ptr<FileListEntry>>;

struct FileListEntryDir final : FileListEntry {
  using FileListEntry::FileListEntry;
  [[nodiscard]] bool IsDir() const override { return true; }
  FileList entries;  // written only by the one listing task of this directory
};

struct FileListEntryFile final : FileListEntry {
  using FileListEntry::FileListEntry;
  [[nodiscard]] bool IsFile() const override { return true; }
};

// A symbolic link or a name of the hard-link family, moved by the file
// system's link mover rather than by copying data.
struct FileListEntryLink final : FileListEntry {
  FileListEntryLink(std::string entryPath, CloudList::RecordPtr linkRecord)
      : FileListEntry(std::move(entryPath)), record(std::move(linkRecord)) {}
  [[nodiscard]] bool IsLink() const override { return true; }
  CloudList::RecordPtr record;
};

// A directory waiting to be listed (or, in the walk, to be moved).
struct DirQueueEntry {
  std::string path;
  FileList* entries = nullptr;
};

// The directories of the listing phase. Outstanding counts the entries
// queued plus the listings running, and changes only under the queue's
// mutex: a listing that queues a child and finishes in between two looks
// of the dispatcher can never make the tree look complete.
class DirQueue {
 public:
  // Queues a directory; it stays outstanding until its listing is Done.
  void Push(DirQueueEntry entry);
  // The next directory to list, waiting while listings run that may still
  // queue some; nothing once the whole tree has been listed.
  [[nodiscard]] std::optional<DirQueueEntry> Take();
  // One listing taken with Take has finished (after pushing its children).
  void Done();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<DirQueueEntry> queue_;  // guarded by mutex_
  int64_t outstanding_ = 0;          // guarded by mutex_
};

// Shared by the calling thread and every task of one tree move.
struct RenameState {
  std::atomic<int64_t> moved{0};
  std::mutex mutex;
  int status = 0;  // 0 running, 2 failed; guarded by mutex
  int error = 0;   // errno of the first failure; guarded by mutex
};

// Lists one directory (its URI text ending with "/"): 0 with the records,
// or -1 when it could not be listed.
using DirLister = std::function<int(const std::string& path, CloudList::RecordList* records)>;
// Moves one link entry to the destination path: 0, or -1 with errno.
using LinkMover = std::function<int(const CloudList::RecordPtr& record, const std::string& to)>;

inline constexpr const char* kRenamePoolName = "s3_rn";
inline constexpr int64_t kRenamePoolThreads = 50;

// `to` + the rest of path after `from` when path begins with `from` (all
// of path when `from` is empty); otherwise path unchanged.
[[nodiscard]] std::string ReplacePathPrefix(const std::string& path, const std::string& from,
                                            const std::string& to);

// The engine over a lister: the number of items moved (directories made
// plus files and links moved) on success; after a failure minus that
// number, or -1 when it is 0.
[[nodiscard]] int64_t MoveTree(const std::string& from, const std::string& to, RemoteClientFS& fileSystem,
                               const DirLister& list, const LinkMover& moveLink);

// The engine over a cloud file system's metadata cache: listings come from
// the cache (its entries, or a cloud listing when it has none) with the
// source bucket's client. -1 with EINVAL when either path has no client.
template <typename Manager, typename Client, typename MetadataRef>
[[nodiscard]] int64_t MoveTreeParallel(const std::string& from, const std::string& to, Manager& manager,
                                       MetadataRef& cache, RemoteClientFS& fileSystem,
                                       const LinkMover& moveLink) {
  std::shared_ptr<Client> source = GetClient<Client>(manager, from, false);
  std::shared_ptr<Client> destination = GetClient<Client>(manager, to, false);
  if (!source || !destination) {
    errno = EINVAL;
    return -1;
  }
  DirLister list = [&cache, source](const std::string& path, CloudList::RecordList* records) {
    auto listed = cache.GetDirEntriesWithFetch(path, source, 0);
    if (!listed.dirRecord) return -1;
    *records = std::move(listed.entries);
    return 0;
  };
  return MoveTree(from, to, fileSystem, list, moveLink);
}

}  // namespace RemoteClientFSCommon
