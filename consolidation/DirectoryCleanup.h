// The object work of one directory's attribute consolidation: computes
// the new merged consolidation, checks that no newer one appeared, creates
// it (the first object with the full-hash body, then the rest) and only
// then deletes what it replaced. The requests go through
// ConsolidationObjectStore, which a cloud file system implements. Runs on
// the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/client/CloudClientManager.h"
#include "common/Hash128.h"
#include "consolidation/ConsolidationClock.h"
#include "consolidation/PayloadParts.h"

namespace consolidation {

// Objects are named by their listed paths (scheme, bucket and key).
class ConsolidationObjectStore {
 public:
  virtual ~ConsolidationObjectStore() = default;
  // One object with a body, retried inside; false once the retries are spent.
  [[nodiscard]] virtual bool PutObject(const std::string& name, const std::string& body) = 0;
  // Empty objects, `width` at a time.
  [[nodiscard]] virtual bool CreateEmptyObjects(const std::vector<std::string>& names, int width) = 0;
  [[nodiscard]] virtual bool DeleteObjects(const std::vector<std::string>& names, int width) = 0;
  // At most `count` 16-byte hashes from the start of the object's body.
  [[nodiscard]] virtual std::vector<Hash128> FetchFullHashes(const std::string& name, size_t count) = 0;
  // A fresh listing of the directory and its hidden folder.
  [[nodiscard]] virtual bool FetchAttributeRecords(const std::string& directory, Listing& listing,
                                                   Listing& hiddenListing) = 0;
};

struct DirectoryCleanupSettings {
  uint64_t period = 3600;
  uint64_t offset = 300;
  int splitAt = 20;
  int maxPathSize = 1024;
  bool deleteAbsorbed = true;  // delete what needs no new object first
};

// Requests per batch of creations and deletions.
constexpr int kCleanupBatchWidth = 50;

// False when the new merged consolidation could not be created (nothing
// was deleted then).
bool AttributeConsolidationCleanupFromRecords(const std::string& directory, const Listing& listing,
                                              const Listing& hiddenListing, const DirectoryCleanupSettings& settings,
                                              IParseUri& parser, ConsolidationObjectStore& store,
                                              const ConsolidationClock& clock = SystemConsolidationClock());

}  // namespace consolidation
