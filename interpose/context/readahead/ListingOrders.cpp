/*
 * Keeps singly linked sequences of cache entries in a chosen order, and sorts directory listings
 * to match. ExpandDirectory sorts a listing by its own class's rule, hands a new entry per child
 * to the map, which owns it, and passes the entry to the target's Append. Append finds the place
 * from the head, the tail and the marks that earlier appends left, without searching the chain.
 * Those are raw pointers, so an entry must go through Unlink before it is freed, and Reset must
 * drop the marks together with the ends.
 */
#include "interpose/context/readahead/ListingOrders.h"

#include <algorithm>
#include <cstring>

#include "clientfs/ClientFS.h"
#include "common/CloudLog.h"

// An item listed without attributes counts as a file, so its sort key gets no slash.
bool IsListedDirectory(const NFSEntry& item) { return item.attributes && item.attributes->type == NFS_DIR; }

// Stability matters for equal ids: they stay in listing order, and the inode ordering then threads
// the first of them.
void SortByInode(std::vector<const NFSEntry*>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const NFSEntry* a, const NFSEntry* b) { return a->fileid < b->fileid; });
}

namespace {

// The byte at i of an entry's sort key (its name, with "/" after a
// directory's), or -1 past the key's end.
int KeyByte(const NFSEntry& e, bool slash, size_t i) {
  if (i < e.name.size()) return static_cast<unsigned char>(e.name[i]);
  return i == e.name.size() && slash ? '/' : -1;
}

// Compares the keys as unsigned bytes without building them: the sort
// makes some n log n comparisons, and two copies of the names for each
// took longer than the rest of taking in a listing of 10,000 entries.
bool KeyLess(const NFSEntry* a, const NFSEntry* b) {
  const size_t common = std::min(a->name.size(), b->name.size());
  const int c = common == 0 ? 0 : std::memcmp(a->name.data(), b->name.data(), common);
  if (c != 0) return c < 0;
  const bool aSlash = IsListedDirectory(*a), bSlash = IsListedDirectory(*b);
  // Past the common bytes the appended slash can decide: directory "a" has the key "a/", so it
  // follows file "a.txt" ('.' is 46, '/' is 47) and precedes file "a0" ('0' is 48). Equal keys
  // both reach -1 and answer false, as the strict ordering std::stable_sort needs demands.
  for (size_t i = common;; ++i) {
    const int x = KeyByte(*a, aSlash, i), y = KeyByte(*b, bSlash, i);
    if (x != y) return x < y;
    if (x < 0) return false;
  }
}

}  // namespace

void SortByName(std::vector<const NFSEntry*>& items) { std::stable_sort(items.begin(), items.end(), KeyLess); }

void RemoteObjMetaList::Reset() {
  head_ = nullptr;
  tail_ = nullptr;
}

void RemoteObjMetaList::ResetWindow() {
  cache_start_ = nullptr;
  cache_end_ = nullptr;
  bytes_budget_ = kReadAheadBytesBudget;
  chunks_budget_ = kReadAheadChunksBudget;
}

// Links lead forward only, so finding the predecessor takes a walk from the head, linear in the
// chain's length.
void RemoteObjMetaList::Unlink(RemoteObjMeta* e) {
  const int k = kind_;
  RemoteObjMeta* before = nullptr;
  if (head_ == e) {
    head_ = e->next[k];
  } else {
    // Orderings that share a link may already have lost the entry from
    // their chain; their ends are mended all the same.
    for (RemoteObjMeta* p = head_; p; p = p->next[k]) {
      if (p->next[k] == e) {
        before = p;
        p->next[k] = e->next[k];
        break;
      }
    }
  }
  if (tail_ == e) {
    tail_ = before;
    // No predecessor was found, though the entry was the tail. With a chain a, b shared by two
    // orderings, unlinking b through the first cuts a's link, so the second has to walk from its
    // head to find a as the new tail.
    if (!tail_)
      for (RemoteObjMeta* p = head_; p; p = p->next[k]) tail_ = p;
  }
  // The window ends step to the successor. The leaving entry's own link is not cleared, since
  // these lines, and another ordering on the same link, still read it.
  if (cache_start_ == e) cache_start_ = e->next[k];
  if (cache_end_ == e) cache_end_ = e->next[k];
  // Runs last, so the subclass's marks are moved back to an entry that is already relinked.
  Forget(e, before);
}

std::vector<std::string> RemoteObjMetaList::Uris() const {
  std::vector<std::string> out;
  for (RemoteObjMeta* p = head_; p; p = p->next[kind_]) out.push_back(p->uri);
  return out;
}

// The caller's string keeps the added slash. A failed listing returns before anything is appended,
// leaving the target and the map unchanged.
int RemoteObjMetaList::ExpandDirectory(std::string& dir, RemoteObjMetaList& target, ClientFS* fs) {
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  DirEntryList listing;
  if (fs->readDir(dir.c_str(), &listing, 0) == -1) {
    CloudLogPrintf(LOG_DEV, "Directory Expansion failed: %s", dir.c_str());
    return -1;
  }
  std::vector<const NFSEntry*> items;
  items.reserve(listing.size());
  for (const auto& item : listing) items.push_back(item.get());
  SortListing(items);
  for (const NFSEntry* item : items) {
    uint64_t size = item->attributes ? item->attributes->size : 0;
    auto entry = std::make_unique<RemoteObjMeta>(dir + item->name, item->fileid, size, IsListedDirectory(*item), 0);
    // Insert answers the new entry even when its URI is taken, so Append never gets one that is
    // already in a chain.
    target.Append(uri_map_->Insert(std::move(entry)));
  }
  // The sorted items point into the listing, so it can be cleared only after the loop.
  DirEntryList::Clear(listing);
  return 0;
}

std::unique_ptr<RemoteObjMetaList> InodeRemoteObjMetaList::NewInstance(std::shared_ptr<UriMap> map,
                                                                       bool expand) const {
  return std::make_unique<InodeRemoteObjMetaList>(std::move(map), expand, pool_);
}

// Sorted ids 7, 7, 9 give the chain 7, 9. The second 7 is left out of this ordering, but its
// ownership does not change.
void InodeRemoteObjMetaList::Append(RemoteObjMeta* e) {
  if (!e) return;
  const int k = kind_;
  if (tail_) {
    if (e->inode <= tail_->inode) return;  // keeps a strictly rising run
    tail_->next[k] = e;
    e->next[k] = nullptr;
    tail_ = e;
    return;
  }
  e->next[k] = head_;
  head_ = e;
  tail_ = e;
}

std::unique_ptr<RemoteObjMetaList> LexRemoteObjMetaList::NewInstance(std::shared_ptr<UriMap> map,
                                                                     bool expand) const {
  return std::make_unique<LexRemoteObjMetaList>(std::move(map), expand, pool_);
}

// A stale last_file_ would make the next file hang behind an entry outside the emptied ordering,
// where no walk from the head reaches it.
void LexRemoteObjMetaList::Reset() {
  RemoteObjMetaList::Reset();
  last_file_ = nullptr;
}

// The preceding file becomes the new insertion point. Without one the mark turns null, and the
// next file goes to the head.
void LexRemoteObjMetaList::Forget(RemoteObjMeta* e, RemoteObjMeta* before) {
  if (last_file_ == e) last_file_ = before && !before->isDir ? before : nullptr;
}

// Files stand before directories, each group in arrival order. Appending d1, f1, f2, d2 gives d1,
// then f1 d1, then f1 f2 d1, and finally f1 f2 d1 d2.
void LexRemoteObjMetaList::Append(RemoteObjMeta* e) {
  if (!e) return;
  const int k = kind_;
  if (e->isDir) {
    e->next[k] = nullptr;
    if (tail_) {
      tail_->next[k] = e;
    } else if (last_file_) {
      last_file_->next[k] = e;
    } else {
      head_ = e;
    }
    tail_ = e;
    return;
  }
  if (last_file_) {
    e->next[k] = last_file_->next[k];
    last_file_->next[k] = e;
  } else {
    e->next[k] = head_;
    head_ = e;
  }
  last_file_ = e;
  // A file goes in ahead of the directories, so it becomes the tail only while no directory ends
  // the chain.
  if (!tail_ || !tail_->isDir) tail_ = e;
}

std::unique_ptr<RemoteObjMetaList> LexDirFirstRemoteObjMetaList::NewInstance(std::shared_ptr<UriMap> map,
                                                                             bool expand) const {
  return std::make_unique<LexDirFirstRemoteObjMetaList>(std::move(map), expand, pool_);
}

void LexDirFirstRemoteObjMetaList::Reset() {
  LexRemoteObjMetaList::Reset();
  last_dir_ = nullptr;
}

void LexDirFirstRemoteObjMetaList::Forget(RemoteObjMeta* e, RemoteObjMeta* before) {
  LexRemoteObjMetaList::Forget(e, before);
  if (last_dir_ == e) last_dir_ = before && before->isDir ? before : nullptr;
}

// The mirror of the lexical rule, directories before files: appending f1, d1, d2, f2 gives f1,
// then d1 f1, then d1 d2 f1, and finally d1 d2 f1 f2.
void LexDirFirstRemoteObjMetaList::Append(RemoteObjMeta* e) {
  if (!e) return;
  const int k = kind_;
  const bool hadHead = head_ != nullptr;
  if (e->isDir) {
    if (last_dir_) {
      RemoteObjMeta* after = last_dir_->next[k];
      e->next[k] = after && !after->isDir ? after : nullptr;
      last_dir_->next[k] = e;
    } else {
      e->next[k] = head_;
      head_ = e;
    }
    last_dir_ = e;
    // Once a file ends the chain, a directory goes in before it and the tail stays.
    if (!tail_ || tail_->isDir) tail_ = e;
  } else {
    e->next[k] = nullptr;
    if (tail_) tail_->next[k] = e;
    tail_ = e;
  }
  if (!hadHead) head_ = e;
}

std::unique_ptr<RemoteObjMetaList> FIFORemoteObjMetaList::NewInstance(std::shared_ptr<UriMap> map,
                                                                      bool expand) const {
  return std::make_unique<FIFORemoteObjMetaList>(std::move(map), expand, pool_);
}

void FIFORemoteObjMetaList::Append(RemoteObjMeta* e) {
  if (!e) return;
  const int k = kind_;
  e->next[k] = nullptr;
  if (tail_) {
    tail_->next[k] = e;
  } else {
    head_ = e;
  }
  tail_ = e;
}

std::unique_ptr<RemoteObjMetaList> CreateOrdering(ReadAheadPoolSlot* pool, std::shared_ptr<UriMap> map,
                                                  int position) {
  switch (position) {
    case 0:
      return std::make_unique<InodeRemoteObjMetaList>(std::move(map), true, pool);
    case 1:
      return std::make_unique<LexRemoteObjMetaList>(std::move(map), true, pool);
    case 2:
      return std::make_unique<FIFORemoteObjMetaList>(std::move(map), true, pool);
    // Uses link 2 like the case above, so both thread through the same links and differ only in
    // the expansion flag.
    case 3:
      return std::make_unique<FIFORemoteObjMetaList>(std::move(map), false, pool);
    case 4:
      return std::make_unique<LexDirFirstRemoteObjMetaList>(std::move(map), true, pool);
    default:
      return nullptr;
  }
}
