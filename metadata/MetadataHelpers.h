// Small pieces the metadata cache shares: where a location's hidden
// metadata folder and single-attribute folder lie, the key of its entry
// in its directory's attribute records, the order of listing
// records inside one directory group, and the start of a named listing
// thread. Pure functions, thread-safe, except StartListingThread, which
// starts a thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/CloudUri.h"
#include "cloud/client/TransportRecord.h"

// "." followed by U+FBF80: the name of every directory's hidden folder.
inline constexpr char kHiddenFolderMarker[] = "\x2E\xF3\xBB\xBE\x80";

// The hidden folder that holds the location's attributes, as a location
// with an empty name; a directory's own attributes live in its parent's.
[[nodiscard]] CLOUDURI MakeHiddenFolderUri(CLOUDURI location);
// The folder of a name's single-attribute objects ("S/" in the hidden
// folder); with hashName a non-empty name is replaced by its hashed form.
[[nodiscard]] CLOUDURI MakeSingleAttributeUri(CLOUDURI location, const std::string& name, bool hashName);
// The key of a location's entry in its directory's attribute records: the
// 16-byte digest of its prefix followed by its name.
[[nodiscard]] std::string AttributeEntryKey(const CLOUDURI& location);
// The short text form of a name in attribute object names: the 8
// characters under which the consolidation files a long entry's objects.
[[nodiscard]] std::string HashedAttributeName(const std::string& name);

// Directories first, then by name bytes; null before everything.
[[nodiscard]] bool ListingRecordLess(const CloudList::RecordPtr& a, const CloudList::RecordPtr& b);
struct ListingRecordOrder {
  bool operator()(const CloudList::RecordPtr& a, const CloudList::RecordPtr& b) const {
    return ListingRecordLess(a, b);
  }
};

// Starts a thread named `name` that runs `runner`, with every signal but
// SIGSEGV blocked (the caller's mask is restored). Throws std::system_error
// when the thread cannot be created. The caller joins it.
[[nodiscard]] std::thread StartListingThread(const std::string& name, std::function<void()> runner);

// The same for a cache's listing operation with its bound arguments
// (client, location, records, flags).
template <typename Cache, typename... Params, typename... Args>
[[nodiscard]] std::thread StartListingThread(const std::string& name, void (Cache::*runner)(Params...), Cache* cache,
                                             Args... args) {
  return StartListingThread(name, [runner, cache, args...]() mutable { (cache->*runner)(args...); });
}
