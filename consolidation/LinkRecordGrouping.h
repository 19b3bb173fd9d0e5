// Symbolic and hard links of a cloud directory are empty objects in the
// "S/" sub-folder of its hidden metadata folder: their names carry the link
// records, and sidefiles name the back links of a hard-link original. This
// turns one hidden-folder listing into link records (the newest record of
// each path wins) and writes and reads the sidefiles. Names come from a
// server and are bounded as they are read. Stateless; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace CloudList {
class TransportRecord;
}

namespace consolidation {

using RecordVector = std::vector<std::shared_ptr<CloudList::TransportRecord>>;

// Empties `records` and fills it with one link record per linked path of
// the listing. In collect mode (1) the link records it held on entry are
// read first and removals come out as records too. `directory` only
// names the folder in a log line. True when a record was produced.
bool GroupAttributeRecords(const RecordVector& objects, RecordVector& records, int collect,
                           const std::string& directory);

// The sidefile names recording `backLink` for the original at
// `originalPath` (or voiding it). Empty on failure, errno ENAMETOOLONG
// when there is no room.
[[nodiscard]] std::vector<std::string> BuildHardLinkOriginalPath(const std::string& originalPath,
                                                                 const std::string& backLink, bool voidPayload,
                                                                 int splitAt, int maxPathSize);
[[nodiscard]] std::string EncodeLinkPayload(const std::string& text, bool voidPayload);
bool DecodeLinkPayload(int kind, const std::string& bytes, std::string& path);

struct SidefileChunk {
  std::string originalDigest;  // 8 bytes
  std::string backLinkDigest;  // 8 bytes
  int16_t chunkKey = 0;        // -(chunks after the first) - 1 for the first, else the index
  uint64_t time = 0;
  int kind = 0;
  std::string slice;
};
bool ParseSidefileChunkName(const std::string& name, SidefileChunk& out);

struct LinkChunkGroup {
  uint64_t time = 0;
  int kind = 0;
  std::map<int16_t, std::string> pieces;
  uint64_t singleTime = 0;
  std::string singleText;
};
bool JoinAndDecodeLinkPayload(int kind, const LinkChunkGroup& group, std::string& path);

}  // namespace consolidation
