/*
 * Turns the object names of one hidden-folder listing into link records, and builds and parses the
 * sidefile names that tie a back link to its hard-link original. Names are first sorted into a
 * table by path and into chunk groups by digest. Digests are then matched to full paths, joined
 * groups are decoded into the table or into back links, and the newest record of a path is picked.
 * The key order carries meaning: a record head sorts first, timed records follow by age, name
 * pieces come last. The sidefile writer and parser share one 24-byte header layout and must change
 * together.
 */
#include "consolidation/LinkRecordGrouping.h"

#include <cerrno>

#include "cloud/client/BucketStore.h"
#include "cloud/client/TransportRecord.h"
#include "common/CloudLog.h"
#include "consolidation/AttributeObjectNames.h"
#include "consolidation/BigEndianFields.h"
#include "consolidation/Digest.h"
#include "consolidation/LinkRecordNames.h"
#include "consolidation/NameSafe.h"
#include "metadata/AttributeCacheEntry.h"

namespace consolidation {

namespace {

// Offset in the sidefile header of the byte counting the chunks after the first. It must match the
// header built in BuildHardLinkOriginalPath and the byte ParseSidefileChunkName turns into a
// negative key.
constexpr size_t kSidefileCountAt = 17;
constexpr int kSidefileKind = 0;

// What one name, or one joined chunk group, says about a path. The attributes are filled only from
// a decoded group; records read from a single name leave them at their defaults.
struct LinkRecord {
  uint8_t flags = 0;
  uint64_t value = 0;
  std::string text;
  AttributeCacheEntry attributes;
};

// Path -> records by key: 0 a record head, T a timed record, 2^64 - d a
// name-link piece with digit d.
using EntryTable = std::map<std::string, std::map<uint64_t, LinkRecord>>;
// Digest -> second key (4-byte record digest or 8-byte back-link digest) -> group.
using ChunkGroups = std::map<std::string, std::map<std::string, LinkChunkGroup>>;

// Digit 1 gives 2^64 - 1 and digit 2 gives 2^64 - 2, so pieces sort behind the timed records and
// the first key of a real path is never a piece.
uint64_t PieceKey(uint64_t digit) { return ~uint64_t{0} - digit + 1; }

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Digest8(const std::string& text) { return Blake3Digest(text.data(), text.size(), 8); }

// Merges one sidefile chunk into its group. Chunks may arrive in any order, so a later chunk is
// stored at once and only a first chunk, which carries the time, competes on age.
void ReadSidefileChunk(const SidefileChunk& chunk, LinkChunkGroup& group, const std::string& directory) {
  if (chunk.chunkKey > 0) {
    group.pieces[chunk.chunkKey] = chunk.slice;
    return;
  }
  // A key below -1 means more chunks follow, and more than two characters are more than the
  // one-byte void payload needs. Either way this is the first chunk of a real back link, not a
  // void.
  if (chunk.chunkKey < -1 || chunk.slice.size() > 2) {
    if (group.time >= chunk.time) return;
    group.time = chunk.time;
    for (const auto& [key, slice] : group.pieces) {
      // First chunks have negative keys and sort to the front, so the first non-negative key ends
      // the comparison.
      if (key >= 0) break;
      if (key != chunk.chunkKey || slice != chunk.slice) {
        CloudLogPrintf(LOG_ERROR,
                       "Symlink [%s] Part building has changed and there are disparate object sizes here! 2 first "
                       "records!",
                       directory.c_str());
        break;
      }
    }
    group.pieces[chunk.chunkKey] = chunk.slice;
    return;
  }
  // A single-chunk void sidefile.
  if (chunk.time > group.singleTime) {
    group.singleTime = chunk.time;
    group.singleText = chunk.slice;
  }
}

uint8_t SeededFlags(const CloudList::TransportRecord& record, const std::string& target) {
  switch (record.kind) {
    case 'H':
      return kLinkHasKey;
    case 'h':
      return kLinkHasKey | kLinkSymbolic;
    case 'f':
      return kLinkHasKey | kLinkHard;
    case 's':
      return kLinkHasKey | kLinkHard | kLinkSymbolic;
    default:
      // A time under one second marks a bare record head, the form in which GroupAttributeRecords
      // emits heads (time 0). Above that, an empty target means the link was removed.
      if (record.mtimeMs <= 999) return 0;
      return target.empty() ? kLinkRemoved : kLinkSymbolic;
  }
}

// Rebuilds long names split over several records. A piece is filed under the digest of the name so
// far, so round 0 appends digit 1 to a known name, registers the digest of the longer name, and
// round 1 can then find digit 2. It ends at the first round that adds no name.
void CompleteNames(EntryTable& table, std::map<std::string, std::string>& digestNames) {
  for (const auto& [path, records] : table)
    if (records.begin()->second.flags != kLinkNamePiece) digestNames[Digest8(LastComponent(path))] = path;
  for (uint64_t round = 0;; ++round) {
    bool progress = false;
    for (auto& [path, records] : table) {
      const auto piece = records.find(PieceKey(round + 1));
      if (piece == records.end()) continue;
      const auto named = digestNames.find(path);
      if (named == digestNames.end()) continue;
      const std::string longer = named->second + piece->second.text;
      // Inserting while iterating is allowed here: std::map keeps its iterators valid.
      auto& longerRecords = table[longer];
      // A name that already has a head was known or completed before; skipping it keeps a repeated
      // piece from counting as progress, so the rounds end.
      if (longerRecords.count(0)) continue;
      longerRecords[0] = LinkRecord{};
      digestNames[Digest8(LastComponent(longer))] = longer;
      progress = true;
    }
    if (!progress) return;
  }
}

void ReadChunkGroups(EntryTable& table, const ChunkGroups& groups, const std::map<std::string, std::string>& digestNames,
                     std::map<std::string, std::vector<std::string>>& backLinks) {
  for (const auto& [digest, byKey] : groups) {
    const auto named = digestNames.find(digest);
    if (named == digestNames.end()) continue;
    auto& records = table[named->second];
    const LinkChunkGroup* winner = nullptr;
    for (const auto& [secondKey, group] : byKey) {
      // The length of the second key tells the groups apart: 4 bytes for a chunked link record, 8
      // for a sidefile.
      if (secondKey.size() == 4) {
        if (group.time > records.begin()->first && (!winner || group.time > winner->time)) winner = &group;
      } else if (secondKey.size() == 8 && group.time > group.singleTime) {
        std::string backLink;
        if (JoinAndDecodeLinkPayload(group.kind, group, backLink)) backLinks[named->second].push_back(backLink);
      }
    }
    if (!winner) continue;
    const std::string bytes = JoinChunks(winner->pieces);
    LinkRecord record;
    // A group that does not join or decode leaves the path's existing records in place.
    if (!bytes.empty() && DecodeLongRecord(winner->kind, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                           record.text, record.flags, record.value, record.attributes))
      records[winner->time] = record;
  }
}

std::shared_ptr<CloudList::TransportRecord> Symlink(const std::string& path, uint64_t mtimeMs, const std::string& target) {
  return CloudList::MakeTransportRecordSymlink(path, LastComponent(path), "", mtimeMs, target);
}

}  // namespace

bool GroupAttributeRecords(const RecordVector& objects, RecordVector& records, int collect,
                           const std::string& directory) {
  EntryTable table;
  ChunkGroups groups;
  bool sawTimed = false;
  for (const auto& object : objects) {
    if (!object || object->size != 0) continue;
    const std::string& key = object->path;
    ChunkNameRecord chunk;
    SidefileChunk sidefile;
    EntryNameRecord entry;
    if (ParseChunkName(key, chunk)) {
      LinkChunkGroup& group = groups[chunk.nameDigest][chunk.recordDigest];
      // Only the first chunk, whose key is zero or negative, supplies the group's time and kind.
      if (chunk.chunkKey <= 0) {
        group.time = chunk.time;
        group.kind = chunk.kind;
      }
      group.pieces[chunk.chunkKey] = chunk.slice;
    } else if (ParseSidefileChunkName(key, sidefile)) {
      ReadSidefileChunk(sidefile, groups[sidefile.originalDigest][sidefile.backLinkDigest], directory);
    } else if (ParseEntryName(key, entry)) {
      if (entry.time != 0) {
        table[entry.path][entry.time] = LinkRecord{entry.flags, entry.value, entry.text, {}};
        sawTimed = true;
      } else if (entry.flags == kLinkNamePiece) {
        table[entry.path][PieceKey(entry.value)] = LinkRecord{kLinkNamePiece, 0, entry.text, {}};
      } else {
        table[entry.path][0] = LinkRecord{};
      }
    }
  }
  // Without timed records the chunk groups may have no path to attach to, so the links passed in
  // are put back into the table. This must happen before records is cleared.
  if (collect == 1 && !sawTimed && !groups.empty() && !records.empty()) {
    for (const auto& record : records) {
      const auto* link = dynamic_cast<const CloudList::TransportRecordSymlink*>(record.get());
      if (!link) continue;
      table[link->path][link->mtimeMs / 1000] =
          LinkRecord{SeededFlags(*link, link->target), link->SortKey(), link->target, {}};
    }
    // From here on removals and bare heads are no longer emitted.
    collect = 0;
  }
  records.clear();

  std::map<std::string, std::vector<std::string>> backLinks;
  if (!table.empty() && !groups.empty()) {
    std::map<std::string, std::string> digestNames;
    CompleteNames(table, digestNames);
    ReadChunkGroups(table, groups, digestNames, backLinks);
  }

  for (const auto& [path, entries] : table) {
    const std::pair<const uint64_t, LinkRecord>* chosen = nullptr;
    // Keys ascend, so the last one that is not a piece is the newest record.
    for (const auto& item : entries)
      if (item.second.flags != kLinkNamePiece) chosen = &item;
    if (!chosen) continue;
    const uint64_t key = chosen->first;
    const LinkRecord& record = chosen->second;
    // True when a head exists beside other records; in collect mode the head is then emitted as
    // well, as a record with time 0.
    const bool headAndMore = entries.size() >= 2 && entries.count(0);
    if (key == 0) {
      if (collect) records.push_back(Symlink(path, 0, ""));
      continue;
    }
    if (record.flags == kLinkRemoved || record.flags == 0) {
      if (collect && headAndMore) {
        // The whole key is scaled, so dividing by 1000 when seeding gives it back: 2560 goes out
        // as 2560000 and returns as 2560.
        records.push_back(Symlink(path, key * 1000, ""));
        records.push_back(Symlink(path, 0, ""));
      }
      continue;
    }
    // The low eight bits of the key are dropped to get whole seconds: key 2570 / 256 is 10, giving
    // 10000 ms.
    const uint64_t mtimeMs = key / 256 * 1000;
    if (record.flags == kLinkSymbolic) {
      records.push_back(Symlink(path, mtimeMs, record.text));
    } else {
      const bool symbolic = record.flags & kLinkSymbolic, hard = record.flags & kLinkHard;
      const auto found = backLinks.find(path);
      auto link = CloudList::MakeTransportRecordHardLink(path, LastComponent(path), "", mtimeMs, {}, record.text,
                                                         symbolic, hard, record.value,
                                                         found == backLinks.end() ? std::vector<std::string>()
                                                                                  : found->second);
      link->SetSize(symbolic && hard ? record.text.size() : 0);
      records.push_back(link);
    }
    if (collect && headAndMore) records.push_back(Symlink(path, 0, ""));
  }
  return !records.empty();
}

// Flag byte, 16-bit big-endian length, then the text: "abc" becomes 08 00 03 61 62 63. A void is
// the single byte 10.
std::string EncodeLinkPayload(const std::string& text, bool voidPayload) {
  if (voidPayload) return std::string(1, '\x10');
  std::string payload(1, '\x08');
  payload.push_back(static_cast<char>(text.size() >> 8));
  payload.push_back(static_cast<char>(text.size()));
  return payload + text;
}

// Success with an empty path means a void or empty payload. The length is checked against both the
// field limit and the bytes present before the text is cut out; extra bytes behind it are ignored.
bool DecodeLinkPayload(int kind, const std::string& bytes, std::string& path) {
  if (kind != kSidefileKind) return false;
  path.clear();
  if (bytes.empty() || (bytes[0] & 0x10)) return true;
  if (bytes.size() < 3) return false;
  const size_t length = LoadBigEndian16(reinterpret_cast<const uint8_t*>(bytes.data()) + 1);
  if (length > kMaxFieldText || bytes.size() < length + 3) return false;
  path = bytes.substr(3, length);
  return true;
}

bool JoinAndDecodeLinkPayload(int kind, const LinkChunkGroup& group, std::string& path) {
  const std::string bytes = JoinChunks(group.pieces);
  // An empty join normally counts as failure, but a lone piece of fewer than two characters is
  // accepted and decodes to an empty path.
  const bool singleShort = group.pieces.size() == 1 && group.pieces.begin()->second.size() < 2;
  if (bytes.empty() && !singleShort) return false;
  return DecodeLinkPayload(kind, bytes, path);
}

bool ParseSidefileChunkName(const std::string& name, SidefileChunk& out) {
  size_t start = 0, slash = 0;
  if (!FindLinkComponent(name, start, slash) || name[slash + 1] != '0' || slash != start + 8) return false;
  out.kind = kSidefileKind;
  const std::string characters = ChunkCharacters(name, start);
  // 30 characters hold a first chunk's 24-byte header, 22 a later one's 17.
  if (characters.size() < 22) return false;
  const size_t window = characters.size() >= 30 ? 30 : 22;
  uint8_t bytes[26] = {};
  std::string text = characters.substr(0, window);
  const uint64_t decoded = DecodeNameSafe(text, 0, bytes, sizeof bytes);
  if (decoded == 0 || decoded == ~uint64_t{0}) return false;
  // Clamped to the buffer, so the length tests below speak only of bytes that are really there.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(decoded, sizeof bytes));
  out.originalDigest.assign(reinterpret_cast<char*>(bytes), 8);
  out.backLinkDigest.assign(reinterpret_cast<char*>(bytes + 8), 8);
  if (n <= 16) return false;
  // A nonzero index marks a later chunk. It has no count or time, so its slice starts after 22
  // characters and out.time is left untouched.
  if (bytes[16] != 0) {
    out.chunkKey = bytes[16];
    out.slice = characters.substr(22);
    return true;
  }
  if (n <= 23 || window < 30) return false;
  // A count of 0 gives -1 and a count of 2 gives -3, so a first chunk is always negative and
  // cannot collide with an index.
  out.chunkKey = static_cast<int16_t>(-static_cast<int>(bytes[17]) - 1);
  out.time = LoadBigEndian(bytes + 18, 6);
  out.slice = characters.substr(30);
  return true;
}

std::vector<std::string> BuildHardLinkOriginalPath(const std::string& originalPath, const std::string& backLink,
                                                   bool voidPayload, int splitAt, int maxPathSize) {
  const uint64_t time = NameTimeStamp();
  const size_t slash = originalPath.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : originalPath.substr(0, slash + 1);
  const std::string folder = parent + std::string(kHiddenMetadataFolder) + "/";
  const long avail = static_cast<long>(maxPathSize) - static_cast<long>(folder.size()) - 3;
  if (avail < 0) {
    errno = ENAMETOOLONG;
    return {};
  }
  const std::string payload = EncodeLinkPayload(backLink, voidPayload);
  const std::string encoded = EncodeNameSafe(payload.data(), payload.size(), 0).text;
  // The first digest covers only the last path component, as CompleteNames does, so the reader can
  // match it to a path. The second ignores voidPayload, which puts a void in the same group as the
  // back link it cancels.
  std::string header = Digest8(LastComponent(originalPath)) + Digest8(backLink);
  header.push_back('\0');  // chunk index
  header.push_back('\0');  // chunks after the first
  for (int i = 5; i >= 0; --i) header.push_back(static_cast<char>(time >> (8 * i)));
  // Reserves one character for each splitAt characters, plus one: 900 available with splitAt 250
  // leaves 900 - 3 - 1 = 896.
  const long budget = avail - (splitAt > 0 ? avail / splitAt : 0) - 1;
  // The encoded header must leave room for at least one payload character in a name.
  if (static_cast<long>(EncodedLength(header.size(), 0)) >= budget) {
    errno = ENAMETOOLONG;
    return {};
  }
  std::vector<std::string> names;
  if (!SplitIntoChunkNames(header, kSidefileCountAt, kSidefileKind, static_cast<int>(budget), encoded, folder, names,
                           splitAt))
    return {};
  return names;
}

}  // namespace consolidation
