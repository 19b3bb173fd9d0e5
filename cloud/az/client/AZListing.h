// The Azure listing that feeds the metadata cache: one page of a container
// under a location (AZList), or every page of a directory (AZListForCache),
// as cache records. Blobs become file records, virtual directories and
// (flat listings) marker blobs directory records, and a directory's first
// page its "." record. Runs on the caller's thread; one vector per listing.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "cloud/az/client/AZClient.h"
#include "cloud/az/client/AZClientManager.h"
#include "cloud/client/TransportRecord.h"

// Listing flags.
inline constexpr uint32_t kAzListFlat = 0x02;         // recursive, no delimiter
inline constexpr uint32_t kAzListNameAsDir = 0x10;    // the name is a directory

struct AzListPage {
  bool ok = false;     // false: the page failed (records may hold what came before)
  std::string next;    // the next page's marker; empty: none
  // When it failed: ENOENT for a missing container, EACCES for a refusal
  // (an expired or too narrow SAS, a wrong key), else EIO.
  int error = EIO;
};

// One page from marker (empty: the first). cancel may be null.
[[nodiscard]] AzListPage AZList(const std::shared_ptr<AZClient>& client, const CLOUDURI& location,
                                CloudList::RecordList& records, const std::string& marker,
                                const std::shared_ptr<AZCancellationToken>& cancel, uint32_t flags);
// Every page. 0, or -1 with the failed page's error in errno; the records
// are then emptied, so a partial listing is never taken for the whole.
[[nodiscard]] int AZListForCache(const std::shared_ptr<AZClient>& client, const CLOUDURI& location,
                                 CloudList::RecordList& records, uint32_t flags);
