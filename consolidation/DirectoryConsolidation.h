// Directory consolidation: merges a directory's attribute objects older
// than a cut-off (single-attribute payloads, partial consolidations, the
// newest merged table) into one new merged consolidation ("M/"), and names
// what may go: deleteAlways at the end of the run, deleteAfter only once
// the new merged consolidation's first object exists. It creates and
// deletes nothing itself. Works on the caller's thread on its own copies;
// the listings are only read. Every BLAKE3 takes the digest lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cloud/client/CloudClientManager.h"
#include "common/Hash128.h"
#include "consolidation/ConsolidatedAttributes.h"
#include "consolidation/ConsolidationClock.h"
#include "consolidation/PayloadParts.h"

namespace consolidation {

// A superseded single-attribute payload stays this long after its record
// time, so a reader that listed it just before still finds the newer one.
constexpr uint64_t kSupersededGraceSeconds = 10;
// The minimum hash-prefix length of a merged table's file rows.
constexpr uint8_t kMinimumPrefixBits = 12;

// Reads the full-hash body of a merged consolidation's first object: at
// most `count` hashes, in row order.
using FetchFullHashesFn = std::function<std::vector<Hash128>(const std::string& objectName, size_t count)>;

// Returns the cut-off when the caller should write `createdNames` (the
// first with `body`) and then delete deleteAfter, 0 when it should only
// delete deleteAlways. Both sets only ever receive names inside the
// directory's hidden folder.
[[nodiscard]] uint64_t ConsolidateDirectoryRecords(std::string directory, uint64_t period, uint64_t offset,
                                                   IParseUri& uriParser, const Listing& listing,
                                                   const Listing& hiddenListing, std::set<std::string>& deleteAlways,
                                                   std::set<std::string>& deleteAfter,
                                                   std::vector<std::string>& createdNames,
                                                   const FetchFullHashesFn& fetchFullHashes, std::string& body,
                                                   uint64_t cutOff, int splitAt, int maxPathSize,
                                                   const ConsolidationClock& clock = SystemConsolidationClock());

// The steps, exposed for their own tests. otherParts: for each merged
// single-attribute payload stored in several objects, the names after
// its first (record.name).
// Drops rows whose entry is not listed (with existenceOnly false, also
// rows of entries modified after the table time). True when rows went.
bool PruneVanishedRecords(IParseUri& uriParser, const Listing& listing, TablePtr& table, const std::string& directory,
                          bool existenceOnly = false);
void GetEntriesToDeleteOrMerge(IParseUri& uriParser, const Listing& listing, const Listing& hiddenListing,
                               std::set<std::string>& deleteAlways, std::set<std::string>& deleteAfter,
                               std::map<std::string, std::vector<std::string>>& unreferencedAcls,
                               std::vector<AttributeCacheEntry>& records, std::set<std::string>& mergedNames,
                               std::map<std::string, std::vector<std::string>>& otherParts, uint64_t cutOff,
                               const ConsolidationClock& clock = SystemConsolidationClock());
bool ApplyRecordsToConsolidation(AttributeCodec::ConsolidatedAttributes& table,
                                 std::vector<AttributeCacheEntry>& records, std::set<std::string>& deleteAfter);
void CollectUnreferencedAclObjects(const AttributeCodec::ConsolidatedAttributes& table,
                                   std::map<std::string, std::vector<std::string>> unreferencedAcls,
                                   std::set<std::string>& deleteAlways);

}  // namespace consolidation
