/*
 * Stores entries by URI and hands out raw pointers that stay valid until the entry is replaced or
 * the map is cleared. Destroying an entry also closes its file.
 */
#include "interpose/context/readahead/ReadAheadEntries.h"

#include <sys/stat.h>

#include "clientfs/ClientFS.h"
#include "common/CloudLog.h"

RemoteObjMeta::RemoteObjMeta(std::string u, uint64_t i, uint64_t s, bool dir, int type)
    : uri(std::move(u)), inode(i), size(s), cloudType(type), isDir(dir) {}

RemoteObjMeta::RemoteObjMeta(std::string u, uint64_t i, uint64_t s, ClientFS* fs, int type)
    : uri(std::move(u)), inode(i), size(s), cloudType(type) {
  struct stat st {};
  // With a null file system or a failed stat the entry counts as a file.
  if (fs && fs->stat(uri.c_str(), &st, true, nullptr) == 0) isDir = S_ISDIR(st.st_mode);
}

RemoteObjMeta::~RemoteObjMeta() { CloseFile(); }

void RemoteObjMeta::CloseFile() {
  if (file) {
    (void)file->close();
    file.reset();
  }
  grant.bytes = 0;
  grant.chunks = 0;
}

RemoteObjMeta* UriMap::Find(const std::string& uri) const {
  auto it = entries_.find(uri);
  return it == entries_.end() ? nullptr : it->second.get();
}

RemoteObjMeta* UriMap::Insert(std::unique_ptr<RemoteObjMeta> entry) {
  auto [it, added] = entries_.try_emplace(entry->uri);
  if (!added) {
    CloudLogPrintf(LOG_DEV, "Cannot add %s - already inserted!", entry->uri.c_str());
    aside_.push_back(std::move(entry));
    // Growth of aside_ moves the owning pointers, not the entries, so earlier answers stay valid.
    return aside_.back().get();
  }
  it->second = std::move(entry);
  return it->second.get();
}

// Pointers to the old entry dangle afterwards, so it must be unlinked from the orderings first.
RemoteObjMeta* UriMap::Replace(std::unique_ptr<RemoteObjMeta> entry) {
  std::unique_ptr<RemoteObjMeta>& slot = entries_[entry->uri];
  slot = std::move(entry);  // the old entry's destructor closes its file
  return slot.get();
}

void UriMap::CloseEntries() {
  entries_.clear();
  aside_.clear();
}
