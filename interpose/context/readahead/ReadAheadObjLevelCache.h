// ReadAheadObjLevelCache: opens cloud objects before a program asks for
// them. It watches the order in which one process (or caller id) opens
// "s3://" objects, finds which of five orderings of the objects it has
// heard of (listings, file sets, numbered names) explains that order, and
// keeps the next objects of that ordering open, each with its download
// started. An open of one of them is served with the ready file.
//
// The cache reaches cloud objects only through its ReadAheadSource: the
// context's aggregate file system (readDir, stat), its router (whether a
// path is an S3 object) and the S3 back end's prefetching open.
//
// Any thread; mutex_ serialises every operation, and every listing, stat
// and prefetching open runs on the calling thread under it. A listing
// handed in is kept as it is and merged into the orderings when the cache
// is next used: a program that only lists folders (ls -l) never pays for
// orderings it would not read from. Lock order:
// registry mutex (released before any call here), mutex_, then the
// detector's mutex or the source's pool mutex.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "clientfs/FileAttrib.h"
#include "interpose/context/readahead/FileOrderDetection.h"
#include "interpose/context/readahead/ListingOrders.h"
#include "interpose/context/readahead/ReadAheadEntries.h"

class ClientFS;
class ClientFile;

class ReadAheadSource {
 public:
  virtual ~ReadAheadSource() = default;
  // readDir and stat of full "s3://" paths.
  [[nodiscard]] virtual ClientFS* FileSystem() = 0;
  // True when the path is served by the S3 back end; out gets its "s3://" form.
  [[nodiscard]] virtual bool ResolveS3Path(const std::string& path, std::string& out) = 0;
  // The prefetching open of an S3 object on the shared pool; null on failure.
  [[nodiscard]] virtual std::unique_ptr<ClientFile> OpenAhead(const std::string& uri, uint64_t size, int flags,
                                                              uint64_t budget, PrefetchGrant& grant) = 0;
  // The "thread_count" control on the shared pool.
  virtual void RaisePoolThreads(int64_t n) = 0;
  // The command line of a process, its NUL-separated arguments.
  [[nodiscard]] virtual std::string CommandLineFile(int32_t pid);
  [[nodiscard]] virtual std::string ProgramName();
};

// The five orderings of one cache and the position in force (-1: none).
struct FileOrder {
  explicit FileOrder(std::shared_ptr<UriMap> map);
  // 1 when one ordering explains the four steps of the five recent paths
  // (order_ then names it), -1 otherwise.
  int DetectOrder(const std::deque<std::string>& recent);

  std::array<std::unique_ptr<RemoteObjMetaList>, 5> lists_;
  int order_ = -1;
  std::shared_ptr<UriMap> uri_map_;
};

class ReadAheadObjLevelCache {
 public:
  ReadAheadObjLevelCache(ReadAheadSource* source, int32_t pid);
  ~ReadAheadObjLevelCache();
  ReadAheadObjLevelCache(const ReadAheadObjLevelCache&) = delete;
  ReadAheadObjLevelCache& operator=(const ReadAheadObjLevelCache&) = delete;

  // An open, prefetching file for the translated path, which from now on
  // belongs to the caller; null when the caller must open it itself.
  [[nodiscard]] std::unique_ptr<ClientFile> getClientFile(const std::string& path);
  // "disable", "no_populate", "fileset", "thread_count": 0, or -1 for any
  // other name or a bad number.
  [[nodiscard]] int SetControl(const std::string& name, const std::string& value);
  // Takes a directory listing a program read, to merge into the orderings.
  void InsertToBatch(std::string dir, DirEntryList&& listing);

  // What tests look at.
  [[nodiscard]] int Order();
  [[nodiscard]] bool Disabled() const { return disabled_.load(); }
  [[nodiscard]] std::vector<std::string> OrderingUris(int position);
  [[nodiscard]] bool HoldsFile(const std::string& uri);
  [[nodiscard]] size_t MapSize();
  [[nodiscard]] const std::string& MountPoint() const { return mount_point_; }

 private:
  using EntrySet = std::set<RemoteObjMeta*>;

  // These three run with mutex_ held.
  // Once per cache: the process's arguments (or rsync's file list) become
  // the file set.
  void ReadCommandLine();
  void MergeListing(const std::string& dir, const DirEntryList& listing);
  // The listing last handed in, merged now, after the command line (as
  // when each listing was merged on arrival).
  void MergePendingListing();

  void SetFileSet(const std::string& value);
  // The ordering at `position` in force, its window filled from its head.
  void InstallFileSet(int position);
  // Every ordering emptied, every entry freed, no ordering in force.
  void ResetAll();
  void AddSequence(const std::string& path);
  void UnlinkEverywhere(RemoteObjMeta* entry);
  // A listed or named entry added at position `position` (and the map).
  RemoteObjMeta* AddNamedPath(const std::string& uri, uint64_t size, int position);

  [[nodiscard]] bool CanPrefetch(const RemoteObjMetaList& list) const;
  [[nodiscard]] int Prefetch(RemoteObjMeta* entry, uint64_t budget, int flags, PrefetchGrant& out);
  // A directory met while filling: its children spliced in after it.
  [[nodiscard]] int ExpandInPlace(RemoteObjMetaList& list, RemoteObjMeta* dir);
  [[nodiscard]] int FillCache(RemoteObjMetaList& list, RemoteObjMeta* from);
  [[nodiscard]] int PruneCache(RemoteObjMetaList& list, RemoteObjMeta* hit, std::unique_ptr<ClientFile>& out);
  void CollectWindow(const RemoteObjMetaList& list, EntrySet& set) const;
  [[nodiscard]] int RefillCache(RemoteObjMetaList& list, RemoteObjMeta* from, EntrySet& set);
  [[nodiscard]] int RefillFromEntry(RemoteObjMetaList& list, RemoteObjMeta* entry, RemoteObjMetaList* old,
                                    EntrySet& set);

  ReadAheadSource* source_;
  std::shared_ptr<UriMap> uri_map_;
  RemoteObjMetaList* dirlist_ = nullptr;
  uint64_t misses_ = 3;
  std::deque<std::string> recent_;
  std::unique_ptr<FileOrder> file_order_;
  std::mutex mutex_;
  // A listing not merged yet: its folder with a trailing "/", and entries.
  std::string pending_dir_;
  DirEntryList pending_listing_;
  bool pending_ = false;
  bool cmdline_read_ = false;
  bool fileset_ = false;
  bool order_detected_ = false;
  std::atomic<bool> disabled_{false};
  int32_t pid_;
  bool mount_mapping_ = false;
  std::string mount_point_;
  std::string mount_subdir_;
  NumberedSequenceDetector seq_detector_;
  bool no_populate_ = false;
  std::atomic<bool> control_disabled_{false};
};
