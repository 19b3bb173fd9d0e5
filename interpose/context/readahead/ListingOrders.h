// The listing orders of the read-ahead object cache: each ordering threads
// the cache's entries into one singly linked sequence through its own
// entry link (kind_), so one entry stands in every ordering at once. The
// orderings never own entries (the UriMap does). Each also carries the
// prefetch window and budgets the cache works on. No locks: every call
// comes from the owning cache under its mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clientfs/FileAttrib.h"
#include "interpose/context/readahead/ReadAheadEntries.h"

class ClientFS;
struct ReadAheadPoolSlot;

inline constexpr int64_t kReadAheadBytesBudget = 2147483648;
inline constexpr int64_t kReadAheadChunksBudget = 1000;

// Stable sorts of listed items: by file id, and by name with "/" appended
// to directories, byte-wise (a name that prefixes another comes first).
void SortByInode(std::vector<const NFSEntry*>& items);
void SortByName(std::vector<const NFSEntry*>& items);
bool IsListedDirectory(const NFSEntry& item);

class RemoteObjMetaList {
 public:
  RemoteObjMetaList(std::shared_ptr<UriMap> map, int kind, bool expandDirs, ReadAheadPoolSlot* pool)
      : uri_map_(std::move(map)), kind_(kind), expand_dirs_(expandDirs), pool_(pool) {}
  virtual ~RemoteObjMetaList() = default;
  RemoteObjMetaList(const RemoteObjMetaList&) = delete;
  RemoteObjMetaList& operator=(const RemoteObjMetaList&) = delete;

  // An empty ordering of the same class over `map`.
  [[nodiscard]] virtual std::unique_ptr<RemoteObjMetaList> NewInstance(std::shared_ptr<UriMap> map,
                                                                       bool expand) const = 0;
  // Forgets head and tail; the entries' links, the window and the budgets stay.
  virtual void Reset();
  // Threads the entry by the class's rule; null is ignored.
  virtual void Append(RemoteObjMeta* entry) = 0;
  // Lists `dir` (a "/" is appended) and threads one new entry per child
  // into `target` in this class's sort order, registering each in the map.
  // -1 when the listing fails ("Directory Expansion failed: %s").
  [[nodiscard]] int ExpandDirectory(std::string& dir, RemoteObjMetaList& target, ClientFS* fs);
  [[nodiscard]] virtual std::string Name() const = 0;

  // Takes the entry out of this ordering before it is freed: the links,
  // ends and window ends that name it are moved on.
  void Unlink(RemoteObjMeta* entry);
  // The window and its budgets back to their state outside the window.
  void ResetWindow();
  // The entries in this ordering from the head, along link kind_ (tests).
  [[nodiscard]] std::vector<std::string> Uris() const;

  RemoteObjMeta* head_ = nullptr;
  RemoteObjMeta* tail_ = nullptr;
  RemoteObjMeta* cache_start_ = nullptr;
  RemoteObjMeta* cache_end_ = nullptr;
  int64_t bytes_budget_ = kReadAheadBytesBudget;
  int64_t chunks_budget_ = kReadAheadChunksBudget;
  std::shared_ptr<UriMap> uri_map_;
  int kind_;
  bool expand_dirs_;
  ReadAheadPoolSlot* pool_;

 protected:
  virtual void SortListing(std::vector<const NFSEntry*>& items) const = 0;
  // An entry leaves the ordering; `before` preceded it (null at the head).
  virtual void Forget(RemoteObjMeta* entry, RemoteObjMeta* before) {}
};

class InodeRemoteObjMetaList : public RemoteObjMetaList {
 public:
  InodeRemoteObjMetaList(std::shared_ptr<UriMap> map, bool expand, ReadAheadPoolSlot* pool)
      : RemoteObjMetaList(std::move(map), 0, expand, pool) {}
  std::unique_ptr<RemoteObjMetaList> NewInstance(std::shared_ptr<UriMap> map, bool expand) const override;
  void Append(RemoteObjMeta* entry) override;
  std::string Name() const override { return "inode"; }

 protected:
  void SortListing(std::vector<const NFSEntry*>& items) const override { SortByInode(items); }
};

class LexRemoteObjMetaList : public RemoteObjMetaList {
 public:
  LexRemoteObjMetaList(std::shared_ptr<UriMap> map, bool expand, ReadAheadPoolSlot* pool, int kind = 1)
      : RemoteObjMetaList(std::move(map), kind, expand, pool) {}
  std::unique_ptr<RemoteObjMetaList> NewInstance(std::shared_ptr<UriMap> map, bool expand) const override;
  void Reset() override;
  void Append(RemoteObjMeta* entry) override;
  std::string Name() const override { return "lexico"; }

 protected:
  void SortListing(std::vector<const NFSEntry*>& items) const override { SortByName(items); }
  void Forget(RemoteObjMeta* entry, RemoteObjMeta* before) override;
  RemoteObjMeta* last_file_ = nullptr;
};

class LexDirFirstRemoteObjMetaList : public LexRemoteObjMetaList {
 public:
  LexDirFirstRemoteObjMetaList(std::shared_ptr<UriMap> map, bool expand, ReadAheadPoolSlot* pool)
      : LexRemoteObjMetaList(std::move(map), expand, pool, 4) {}
  std::unique_ptr<RemoteObjMetaList> NewInstance(std::shared_ptr<UriMap> map, bool expand) const override;
  void Reset() override;
  void Append(RemoteObjMeta* entry) override;
  std::string Name() const override { return "lexico-dirs-first"; }

 protected:
  void Forget(RemoteObjMeta* entry, RemoteObjMeta* before) override;

 private:
  RemoteObjMeta* last_dir_ = nullptr;
};

class FIFORemoteObjMetaList : public RemoteObjMetaList {
 public:
  FIFORemoteObjMetaList(std::shared_ptr<UriMap> map, bool expand, ReadAheadPoolSlot* pool)
      : RemoteObjMetaList(std::move(map), 2, expand, pool) {}
  std::unique_ptr<RemoteObjMetaList> NewInstance(std::shared_ptr<UriMap> map, bool expand) const override;
  void Append(RemoteObjMeta* entry) override;
  std::string Name() const override { return "FIFO"; }

 protected:
  void SortListing(std::vector<const NFSEntry*>& items) const override { SortByInode(items); }
};

// The ordering of a cache's position 0-4 (inode, lexical, arrival order,
// arrival order without expansion, directories first); null otherwise.
std::unique_ptr<RemoteObjMetaList> CreateOrdering(ReadAheadPoolSlot* pool, std::shared_ptr<UriMap> map,
                                                  int position);
