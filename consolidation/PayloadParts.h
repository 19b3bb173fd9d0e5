// Attribute payloads travel in object NAMES of a directory's hidden
// metadata folder, cut into parts that each fit `max_path_size`: this
// writes the parts, reads one part name back, groups a hidden-folder
// listing into payloads, joins their parts (checking the stored hash) and
// finds the newest merged consolidation. Stateless; each digest takes the
// digest lock; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "consolidation/ConsolidatedAttributes.h"

namespace CloudList {
class TransportRecord;
}

namespace consolidation {

using Listing = std::vector<std::shared_ptr<CloudList::TransportRecord>>;
// {object name, short message} per object a reader could not use.
using ErrorList = std::vector<std::pair<std::string, std::string>>;

struct ConsolidationPart {
  std::string storedHash;  // 3 bytes
  std::string data;
  int32_t partIndex = -1;  // -1: the name is unreadable
  int formatDigit = 0;
};

struct AttributePart {
  std::string hash;  // 4 bytes
  std::string data;
  int32_t partIndex = -1;
  uint32_t time = 0;  // seconds; part 0 only
  int formatDigit = 0;
};

struct PayloadGroup {
  uint64_t date = 0;  // seconds
  std::map<uint32_t, std::string> parts;
  std::vector<std::string> objectNames;
  std::string payload;
  std::string storedHash;  // empty: joined without a hash check
  bool failed = false;
  bool referenced = false;
};

struct ListedPayloads {
  std::set<std::string> mergedNames;
  std::map<std::string, PayloadGroup> singleAttributes;  // folder name + 4-byte hash
  std::map<std::string, PayloadGroup> acls;              // 4-byte hash
  std::map<std::string, PayloadGroup> partials;          // 3-byte stored hash
};

// Names under `prefix`, each at most maxPathSize characters; `failed` when
// the prefix leaves no room.
[[nodiscard]] std::vector<std::string> SplitIntoConsolidationParts(const std::string& payload,
                                                                   const std::string& prefix, int formatDigit,
                                                                   int maxPathSize, int splitAt, bool& failed);
// Part names without their folder (`reserved` characters long). An empty
// `hash` is computed (with the time in ms when hashWithTime) and handed
// back; `time` 0 means now.
[[nodiscard]] std::vector<std::string> SplitIntoAttributeParts(const std::string& payload, std::string& hash,
                                                               int reserved, int formatDigit, int maxPathSize,
                                                               int splitAt, bool hashWithTime, uint32_t time,
                                                               bool& failed);
[[nodiscard]] ConsolidationPart ParseConsolidationPart(const std::string& text);
[[nodiscard]] AttributePart ParseAttributePart(const std::string& text);
bool JoinPayloadParts(PayloadGroup& group);
[[nodiscard]] ListedPayloads ComputePayloadFromRecords(const Listing& hiddenListing, bool removing, ErrorList* errors);
// `directory` is made to end with "/". period and offset: the
// consolidation period and offset in seconds.
[[nodiscard]] TablePtr ReadNewestMergedConsolidation(const Listing& hiddenListing, std::string& directory,
                                                     const std::string& directoryForMessages, uint64_t period,
                                                     uint64_t offset, ErrorList* errors);

}  // namespace consolidation
