// The final POSIX attributes of every entry of a folder, from the listing
// of its hidden metadata folder: single-attribute payloads, partial tables
// and the newest merged table, each entry's records folded newest-wins per
// attribute (an empty mask wipes what is older). Also fills the folder's
// ACL texts and link records, and optionally traces where each attribute
// came from. All state is the call's own; runs on the caller's thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "consolidation/LinkRecordGrouping.h"
#include "consolidation/PayloadParts.h"

class IParseUri;

namespace consolidation {

enum ConsolidationSource : int32_t {
  kSourceSingle = 0,
  kSourceSinglePart = 1,
  kSourcePartial = 2,
  kSourcePartialPart = 3,
  kSourceConsolidated = 4,
  kSourceConsolidatedPart = 5,
};

// One attribute record as the POSIX mapping trace shows it.
struct ConsolidationRecord {
  std::vector<std::string> sources;
  int32_t source_type = kSourceSingle;
  AttributeCacheEntry entry;
};

struct PosixMappingEntry {
  std::string uri;
  std::vector<ConsolidationRecord> inputs;
};

// Ordered and matched by the hash's first word alone.
struct FirstWordLess {
  bool operator()(const Hash128& a, const Hash128& b) const { return a.high < b.high; }
};
using PosixMappingTrace = std::map<Hash128, PosixMappingEntry, FirstWordLess>;

// The 16-byte entry key of a single-attribute payload from the name of one
// of its objects: the folder right after the hidden folder. False when
// that folder does not decode into 16 bytes.
bool SingleAttributeEntryKey(const std::string& objectName, std::string& key);

// 16-byte record hash -> the entry's final attributes (writeState 129).
[[nodiscard]] std::map<std::string, AttributeCacheEntry> ParseRecords(
    IParseUri& uriParser, const Listing& listing, const Listing& entries, std::map<std::string, std::string>& aclTable,
    RecordVector& groupsOut, const std::string& directory, PosixMappingTrace* trace, ErrorList* errors);

}  // namespace consolidation
