// The read-ahead object cache's entries: one RemoteObjMeta per cloud object
// or directory the cache has heard of, owned by the cache's UriMap and
// threaded (never owned) by the listing orders through one link each.
// No locks: every use comes from the owning cache under its mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clientfs/ClientFile.h"
#include "clientfs/RemoteClientFS.h"

class ClientFS;

inline constexpr int kEntryLinks = 5;

struct RemoteObjMeta {
  // A listed item: its directory flag comes from the listing.
  RemoteObjMeta(std::string uri, uint64_t inode, uint64_t size, bool isDir, int cloudType);
  // A single named path: a directory when the file system stats it as one.
  RemoteObjMeta(std::string uri, uint64_t inode, uint64_t size, ClientFS* fs, int cloudType);
  ~RemoteObjMeta();
  RemoteObjMeta(const RemoteObjMeta&) = delete;
  RemoteObjMeta& operator=(const RemoteObjMeta&) = delete;

  // Closes and drops the file opened ahead, if any; the grant becomes zero.
  void CloseFile();

  std::unique_ptr<ClientFile> file;
  std::string uri;
  uint64_t inode = 0;
  uint64_t size = 0;
  int cloudType = 0;
  PrefetchGrant grant;
  bool isDir = false;
  bool expanded = false;
  RemoteObjMeta* next[kEntryLinks] = {nullptr, nullptr, nullptr, nullptr, nullptr};
};

// The entries of one cache by full URI (a directory without its trailing
// "/"). Looking up never inserts, so a URI the cache only asked about
// leaves nothing behind.
class UriMap {
 public:
  UriMap() = default;
  ~UriMap() { CloseEntries(); }
  UriMap(const UriMap&) = delete;
  UriMap& operator=(const UriMap&) = delete;

  [[nodiscard]] RemoteObjMeta* Find(const std::string& uri) const;
  // Stores the entry under its URI and answers it. When the URI is taken
  // ("Cannot add %s - already inserted!") lookups keep finding the stored
  // entry; the new one is still answered, for the caller threads it into an
  // ordering, and the map keeps it aside until CloseEntries. Threading the
  // stored entry instead could loop a chain that already holds it.
  RemoteObjMeta* Insert(std::unique_ptr<RemoteObjMeta> entry);
  // Stores the entry under its URI; one already there is closed and freed.
  RemoteObjMeta* Replace(std::unique_ptr<RemoteObjMeta> entry);
  // Closes every held file and frees every entry, the ones kept aside too.
  void CloseEntries();
  [[nodiscard]] size_t Size() const { return entries_.size(); }
  [[nodiscard]] size_t AsideCount() const { return aside_.size(); }

 private:
  std::map<std::string, std::unique_ptr<RemoteObjMeta>> entries_;
  std::vector<std::unique_ptr<RemoteObjMeta>> aside_;
};
