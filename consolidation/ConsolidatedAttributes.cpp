/*
 * Builds, merges and reads back the column table of a directory's POSIX attributes, and holds the
 * conversions its columns need. A row starts with absent values, takes in records through
 * MergeRecord and leaves as a cache entry through RowToEntry, its mask telling which attributes
 * are present. For writing, ids become positions in sorted tables, times become differences or
 * offsets, and hashes are cut to short prefixes; other helpers turn positions back into ids and
 * find full hashes again from a listing. The columns are parallel vectors, so one index must mean
 * the same entry in all of them.
 */
#include "consolidation/ConsolidatedAttributes.h"

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>

#include "cloud/client/BucketStore.h"
#include "cloud/client/CloudClientManager.h"
#include "cloud/client/TransportRecord.h"
#include "common/CloudLog.h"
#include "consolidation/Digest.h"

namespace consolidation {

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;

uint32_t FirstFourBytes(const std::string& hash) {
  // The first byte ends up highest, the order FourBytes writes back: the two bytes 01 02 give
  // 0x01020000.
  uint32_t value = 0;
  // Records the system writes carry at least four bytes; a shorter hash
  // is read as if padded with zeros.
  for (size_t i = 0; i < 4; ++i) value = value << 8 | (i < hash.size() ? static_cast<uint8_t>(hash[i]) : 0u);
  return value;
}

std::string FourBytes(uint32_t value) {
  std::string bytes(4, '\0');
  WriteBigEndian(reinterpret_cast<uint8_t*>(bytes.data()), value, 4);
  return bytes;
}

uint64_t Nanoseconds(int64_t seconds, int64_t nanoseconds) {
  // Unsigned arithmetic, since the time columns are unsigned; RowToEntry splits the sum again by
  // dividing by kNsPerSecond.
  return static_cast<uint64_t>(seconds) * kNsPerSecond + static_cast<uint64_t>(nanoseconds);
}

// The first `bits` bits of a word (all of it from 64 on).
uint64_t TopBits(uint64_t word, int bits) {
  // Both ends are handled apart because shifting a 64-bit word by 64 or more, or by a negative
  // count, is undefined.
  if (bits <= 0) return 0;
  if (bits >= 64) return word;
  return word & ~(~uint64_t{0} >> bits);
}

// The prefix's own bits, the rest cleared.
Hash128 MaskedPrefix(const HashPrefix& p) {
  // For 70 bits the high word stays whole and the low word keeps its top 6; up to 64 bits the
  // second count is zero or negative and clears the low word.
  return {TopBits(p.hash.high, p.bits), TopBits(p.hash.low, p.bits - 64)};
}

// Prefix order: the words, then the shorter length. A total order, so that
// equal hashes always end up next to each other.
bool PrefixPrecedes(const HashPrefix& a, const HashPrefix& b) {
  if (a.hash != b.hash) return a.hash < b.hash;
  return a.bits < b.bits;
}

// Sorts indexes instead of elements: p[k] is the input index of the element at sorted place k.
// Elements that compare equal keep their input order.
std::vector<size_t> StableSortPermutation(size_t n, const std::function<bool(size_t, size_t)>& less) {
  std::vector<size_t> p(n);
  std::iota(p.begin(), p.end(), size_t{0});
  std::stable_sort(p.begin(), p.end(), less);
  return p;
}

}  // namespace

// The key is hashed exactly as given, so the same entry must always be spelled the same way;
// RestoreHashesFromListing builds it as uri.prefix + uri.name.
Hash128 EntryPathHash(const std::string& objectKey) {
  return HashBytesToUint128(Blake3Digest(objectKey.data(), objectKey.size(), 16));
}

size_t WriteBigEndian(uint8_t* buffer, uint64_t value, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const size_t shift = 8 * (n - 1 - i);
    // A shift of 64 or more would be undefined, so a buffer wider than eight bytes gets leading
    // zeros. A narrow one keeps only the low bytes: 0x1234 in one byte is 0x34.
    buffer[i] = shift >= 64 ? 0 : static_cast<uint8_t>(value >> shift);
  }
  return n;
}

uint64_t ReadBigEndian(const uint8_t* buffer, size_t n) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value = value << 8 | buffer[i];
  return value;
}

size_t ByteWidth(uint64_t value) {
  // Zero must not reach __builtin_clzll, whose result for it is undefined; it still takes one
  // byte. Beyond that, 255 gives 7 / 8 + 1 = 1 and 256 gives 8 / 8 + 1 = 2.
  if (value < 2) return 1;
  const int log2 = 63 - __builtin_clzll(value);
  return static_cast<size_t>(log2 / 8 + 1);
}

// Counts the bits up to and including the first difference: words that differ in the top bit give
// 1. Equal words give 65, one more than a word has, which also keeps zero away from
// __builtin_clzll.
int DistinguishingBits64(uint64_t a, uint64_t b) { return a == b ? 65 : __builtin_clzll(a ^ b) + 1; }

int DistinguishingBits128(const HashPrefix& a, const HashPrefix& b) {
  const int first = DistinguishingBits64(a.hash.high, b.hash.high);
  // 65 means the high words agree and the low ones decide. Two equal hashes give 64 + 65 = 129, a
  // length no prefix can have.
  return first != 65 ? first : 64 + DistinguishingBits64(a.hash.low, b.hash.low);
}

// Needs p to hold each index below its size exactly once. For {2, 0, 1} the result is {1, 2, 0};
// applying p and then the result restores the first order.
std::vector<size_t> InversePermutation(const std::vector<size_t>& p) {
  std::vector<size_t> q(p.size());
  for (size_t i = 0; i < p.size(); ++i) q[p[i]] = i;
  return q;
}

bool ByteStringPrecedes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // With an empty string on either side the answer is false, whichever way round the two are
  // passed.
  if (a.empty() || b.empty()) return false;
  if (a.size() != b.size()) return b.size() < a.size();
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

// Sorts the entries, sizes each prefix against its two sorted neighbours, then restores the
// caller's order. Neighbours are enough, because in sorted order an entry farther away differs no
// later than the adjacent one. Hashes starting 0001, 0010 and 0111, with a minimum of 1, get 3, 3
// and 2 bits.
std::vector<HashPrefix> ComputeHashPrefixes(const std::vector<HashPrefix>& entries, uint8_t minimum) {
  if (entries.empty()) return {};
  const std::vector<size_t> order = StableSortPermutation(
      entries.size(), [&](size_t a, size_t b) { return PrefixPrecedes(entries[a], entries[b]); });
  std::vector<HashPrefix> work = ApplyPermutation(entries, order);
  int previous = 1;
  for (size_t k = 0; k < work.size(); ++k) {
    // The last entry has no next neighbour; 1 is the smallest length and leaves the decision to
    // the previous one.
    const int next = k + 1 < work.size() ? DistinguishingBits128(work[k], work[k + 1]) : 1;
    int length = std::max(previous, next);
    // Brings the 129 of two equal hashes back to the entry's own length, so that they stay equal
    // and VerifyHashPrefixes finds them. The minimum comes last and so wins over both other
    // limits.
    length = std::min<int>(length, work[k].bits);
    length = std::max<int>(length, minimum);
    work[k].bits = static_cast<uint8_t>(length);
    // Each distance serves both entries of a pair, so it is carried on instead of being computed
    // twice.
    previous = next;
  }
  // An empty result is the failure signal; callers must tell it from the empty result for empty
  // input.
  if (!VerifyHashPrefixes(work)) return {};
  return ApplyPermutation(work, InversePermutation(order));
}

// Compares only prefixes of the same length: a short one that is the beginning of a longer one is
// not reported. Bits after the prefix length are ignored.
bool VerifyHashPrefixes(const std::vector<HashPrefix>& entries) {
  // Grouped by length, then by the prefix bits: any two equal prefixes of
  // one length become neighbours, whatever lies between them otherwise.
  const std::vector<size_t> order = StableSortPermutation(entries.size(), [&](size_t a, size_t b) {
    if (entries[a].bits != entries[b].bits) return entries[a].bits < entries[b].bits;
    return MaskedPrefix(entries[a]) < MaskedPrefix(entries[b]);
  });
  for (size_t k = 0; k + 1 < order.size(); ++k) {
    const HashPrefix& a = entries[order[k]];
    const HashPrefix& b = entries[order[k + 1]];
    if (a.bits != b.bits || MaskedPrefix(a) != MaskedPrefix(b)) continue;
    // Looks up the first entry in the caller's order that has this prefix; it serves only the log
    // message.
    size_t position = 0;
    while (position < entries.size() &&
           !(entries[position].bits == a.bits && MaskedPrefix(entries[position]) == MaskedPrefix(a)))
      ++position;
    CloudLogPrintf(LOG_WARNING, " hashes found twice in verification %#018llx ; %#018llx  vs %#018llx ; %#018llx , position %d",
                   static_cast<unsigned long long>(a.hash.high), static_cast<unsigned long long>(a.hash.low),
                   static_cast<unsigned long long>(b.hash.high), static_cast<unsigned long long>(b.hash.low),
                   static_cast<int>(position));
    return false;
  }
  return true;
}

std::vector<EncodedPrefix> HashPrefixBytes(const std::vector<HashPrefix>& entries) {
  std::vector<EncodedPrefix> out;
  out.reserve(entries.size());
  for (const HashPrefix& p : entries) {
    // Rounds up to whole bytes: 12 bits take 11 / 8 + 1 = 2, 128 take 16. Zero bits still take one
    // byte, and testing for it first keeps bits - 1 from going negative. Bits of the last byte
    // after the prefix are copied as they stand.
    const size_t n = p.bits == 0 ? 1 : std::min<size_t>((p.bits - 1) / 8 + 1, 16);
    const std::string bytes = Hash128ToBytes(p.hash);
    out.push_back({p.bits, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n))});
  }
  return out;
}

std::pair<size_t, std::vector<std::string>> EncodeIdIndexes(const std::vector<uint32_t>& positions,
                                                            const std::set<uint32_t>& ids) {
  // The width comes from the table's size, not its highest position, which keeps all ones free for
  // kAbsentPosition cut to that width. With 255 ids one byte is enough, as positions end at 254
  // and 0xFF means absent; 256 ids take two bytes.
  const size_t width = ByteWidth(ids.size());
  std::vector<std::string> out;
  out.reserve(positions.size());
  for (uint32_t position : positions) {
    std::string bytes(width, '\0');
    WriteBigEndian(reinterpret_cast<uint8_t*>(bytes.data()), position, width);
    out.push_back(std::move(bytes));
  }
  return {ids.size(), std::move(out)};
}

std::vector<uint64_t> ResolveIdPositions(const std::vector<uint64_t>& positions, const std::set<uint32_t>& ids) {
  // A set has no access by index, so the ids are copied into a vector in the same ascending order
  // that BuildIdTables counted positions in.
  const std::vector<uint32_t> ascending(ids.begin(), ids.end());
  std::vector<uint64_t> out;
  out.reserve(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    // Only a full 64-bit all-ones value counts as absent; a 0xFF read from a one-byte position
    // must be widened before the call, or it is taken as position 255.
    if (positions[i] == ~uint64_t{0}) {
      out.push_back(~uint64_t{0});
    } else if (positions[i] >= ascending.size()) {
      CloudLogPrintf(LOG_DEBUG, "Encoding failed because index %lu has position %lu bigger than %lu",
                     static_cast<unsigned long>(i), static_cast<unsigned long>(positions[i]),
                     static_cast<unsigned long>(ascending.size()));
      // One bad position discards the whole result, so no caller sees a partly resolved column.
      return {};
    } else {
      out.push_back(ascending[positions[i]]);
    }
  }
  return out;
}

// For {50, absent, 20, 50} the order is {2, 0, 3, 1} and the differences are {20, 30, 0, 0}. A
// zero can thus stand for a repeated or an absent time, and the row's mask has to tell them apart.
std::pair<std::vector<uint64_t>, std::vector<size_t>> SortAndDeltaEncode(std::vector<uint64_t> values) {
  std::vector<size_t> order =
      StableSortPermutation(values.size(), [&](size_t a, size_t b) { return values[a] < values[b]; });
  std::vector<uint64_t> differences(values.size(), 0);
  uint64_t last = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const uint64_t value = values[order[k]];
    // kAbsentTime is the largest 64-bit value, so absent rows sort to the end; all places from
    // here on keep the zero they were created with.
    if (value == kAbsentTime) break;
    differences[k] = k == 0 ? value : value - last;
    last = value;
  }
  return {std::move(differences), std::move(order)};
}

// Works in two passes because a position is final only when its set is complete: a smaller id
// found later would shift it. Uids 1000, 0, 1000 give the table {0, 1000} and positions 1, 0, 1.
// The index columns are appended to, so they must be empty at the call.
void BuildIdTables(AttributeCodec::ConsolidatedAttributes& table) {
  for (size_t row = 0; row < table.rows(); ++row) {
    if (table.masks[row] & kAttrUid) table.uniqueUids.insert(static_cast<uint32_t>(table.uids[row]));
    if (table.masks[row] & kAttrGid) table.uniqueGids.insert(static_cast<uint32_t>(table.gids[row]));
  }
  const auto positionIn = [](const std::set<uint32_t>& ids, uint64_t id) {
    // The id is always found, as the first pass inserted it under the same mask test.
    return static_cast<uint32_t>(std::distance(ids.begin(), ids.find(static_cast<uint32_t>(id))));
  };
  for (size_t row = 0; row < table.rows(); ++row) {
    table.uidIndexes.push_back(table.masks[row] & kAttrUid ? positionIn(table.uniqueUids, table.uids[row])
                                                           : kAbsentPosition);
    table.gidIndexes.push_back(table.masks[row] & kAttrGid ? positionIn(table.uniqueGids, table.gids[row])
                                                           : kAbsentPosition);
  }
}

std::pair<std::vector<uint64_t>, int64_t> RecordTimeBase(const AttributeCodec::ConsolidatedAttributes& table) {
  if (table.recordTimes.empty()) return {{}, 0};
  // Taking the smallest time as base keeps every offset from going negative before the unsigned
  // cast: 105, 100, 130 give base 100 and offsets 5, 0, 30.
  const int64_t base = *std::min_element(table.recordTimes.begin(), table.recordTimes.end());
  std::vector<uint64_t> offsets;
  offsets.reserve(table.recordTimes.size());
  for (int64_t t : table.recordTimes) offsets.push_back(static_cast<uint64_t>(t - base));
  return {std::move(offsets), base};
}

namespace AttributeCodec {

// Leaves prefixes, hashes and recordTimes alone; whoever adds the row keeps those columns in step.
void ConsolidatedAttributes::AppendEmptyRow() {
  masks.push_back(0);
  defaultAclHashes.push_back(kAbsentAclHash);
  aclHashes.push_back(kAbsentAclHash);
  gids.push_back(kAbsentId);
  uids.push_back(kAbsentId);
  modes.push_back(kAbsentMode);
  ctimes.push_back(kAbsentTime);
  mtimes.push_back(kAbsentTime);
  locationIds.push_back(kAbsentLocation);
  atimes.push_back(kAbsentTime);
  inodes.push_back(0);
}

// Only attributes flagged in the record replace the row's values; the others stay from earlier
// merges. When records overlap, the last one merged wins.
uint8_t ConsolidatedAttributes::MergeRecord(size_t row, const AttributeCacheEntry& record) {
  const uint8_t bits = record.presence;
  if (bits & kAttrDefaultAclHash) defaultAclHashes[row] = FirstFourBytes(record.defaultAclHash);
  if (bits & kAttrAclHash) aclHashes[row] = FirstFourBytes(record.aclHash);
  // The cast to 32 bits comes before the value widens into the 64-bit column, so a negative id is
  // not sign-extended: -2 is stored as 4294967294.
  if (bits & kAttrGid) gids[row] = static_cast<uint32_t>(record.gid);
  if (bits & kAttrUid) uids[row] = static_cast<uint32_t>(record.uid);
  if (bits & kAttrMode) modes[row] = static_cast<uint16_t>(record.mode & 07777);
  if (bits & kAttrCtime) ctimes[row] = Nanoseconds(record.ctimeSec, record.ctimeNsec);
  if (bits & kAttrMtime) {
    mtimes[row] = Nanoseconds(record.mtimeSec, record.mtimeNsec);
    // The access time goes with the mtime flag, having none of its own here. Writing the absent
    // value when the two are not apart also clears an access time left by an earlier record.
    atimes[row] = AccessTimeApart(record.atimeSec, record.atimeNsec, record.mtimeSec, record.mtimeNsec)
                      ? Nanoseconds(record.atimeSec, record.atimeNsec)
                      : kAbsentTime;
  }
  // The inode has no mask bit; zero means none and must not erase a number already kept.
  if (record.inode != 0) inodes[row] = record.inode;
  if (bits & kAttrLocationId) locationIds[row] = record.locationId;
  masks[row] = static_cast<uint8_t>(masks[row] | bits);
  return masks[row];
}

std::shared_ptr<ConsolidatedAttributes> ConsolidatedAttributes::ExtractRow(const ConsolidatedAttributes& source,
                                                                           size_t row) {
  // The row must be below source.rows(). Only prefixes and hashes are tested, since a table may
  // lack either column; the id tables and record times are not carried over.
  auto table = std::make_shared<ConsolidatedAttributes>();
  if (row < source.prefixes.size()) table->prefixes.push_back(source.prefixes[row]);
  if (row < source.hashes.size()) table->hashes.push_back(source.hashes[row]);
  table->defaultAclHashes.push_back(source.defaultAclHashes[row]);
  table->locationIds.push_back(source.locationIds[row]);
  table->aclHashes.push_back(source.aclHashes[row]);
  table->gids.push_back(source.gids[row]);
  table->uids.push_back(source.uids[row]);
  table->mtimes.push_back(source.mtimes[row]);
  table->ctimes.push_back(source.ctimes[row]);
  table->modes.push_back(source.modes[row]);
  table->atimes.push_back(source.atimes[row]);
  table->inodes.push_back(source.inodes[row]);
  table->masks.push_back(source.masks[row]);
  table->tableTime = source.tableTime;
  table->text = source.text;
  return table;
}

// `other` must be a different table, because inserting a vector's own range into itself is
// undefined. The id tables are not merged, so positions have to be built from the joined rows.
void ConsolidatedAttributes::AppendRows(const ConsolidatedAttributes& other) {
  const auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
  append(prefixes, other.prefixes);
  append(hashes, other.hashes);
  append(defaultAclHashes, other.defaultAclHashes);
  append(aclHashes, other.aclHashes);
  append(locationIds, other.locationIds);
  append(gids, other.gids);
  append(uids, other.uids);
  append(mtimes, other.mtimes);
  append(ctimes, other.ctimes);
  append(modes, other.modes);
  append(atimes, other.atimes);
  append(inodes, other.inodes);
  append(masks, other.masks);
  // The table's own time and text win; the other's are taken only where this table has none.
  if (tableTime == 0) tableTime = other.tableTime;
  if (text.empty()) text = other.text;
}

AttributeCacheEntry ConsolidatedAttributes::RowToEntry(size_t row) const {
  AttributeCacheEntry entry;
  const uint8_t bits = masks[row];
  entry.presence = bits;
  entry.changedNs = static_cast<int64_t>(tableTime * kNsPerSecond);
  // A table whose full hashes have not been restored gives an all-zero key here.
  entry.key = Hash128ToBytes(row < hashes.size() ? hashes[row] : Hash128{});
  if (bits & kAttrMode) entry.mode = modes[row];
  if (bits & kAttrUid) entry.uid = static_cast<int32_t>(static_cast<uint32_t>(uids[row]));
  if (bits & kAttrGid) entry.gid = static_cast<int32_t>(static_cast<uint32_t>(gids[row]));
  if (bits & kAttrMtime) {
    entry.mtimeSec = static_cast<int64_t>(mtimes[row] / kNsPerSecond);
    entry.mtimeNsec = static_cast<int64_t>(mtimes[row] % kNsPerSecond);
  }
  if (bits & kAttrCtime) {
    entry.ctimeSec = static_cast<int64_t>(ctimes[row] / kNsPerSecond);
    entry.ctimeNsec = static_cast<int64_t>(ctimes[row] % kNsPerSecond);
  }
  // When the access time follows mtime, the entry's atime fields are left at their defaults
  // instead of receiving the absent value.
  if ((bits & kAttrMtime) && atimes[row] != kAbsentTime) {
    entry.atimeSec = static_cast<int64_t>(atimes[row] / kNsPerSecond);
    entry.atimeNsec = static_cast<int64_t>(atimes[row] % kNsPerSecond);
  }
  entry.inode = inodes[row];
  // The column keeps four bytes of the hash, so the entry gets those four even if the merged
  // record carried more.
  if (bits & kAttrAclHash) entry.aclHash = FourBytes(aclHashes[row]);
  if (bits & kAttrDefaultAclHash) entry.defaultAclHash = FourBytes(defaultAclHashes[row]);
  if (bits & kAttrLocationId) entry.locationId = locationIds[row];
  return entry;
}

bool ConsolidatedAttributes::RestoreHashesFromListing(
    IParseUri& parser, const std::vector<std::shared_ptr<CloudList::TransportRecord>>& listing, bool onlyOlder) {
  if (prefixes.empty()) return true;
  hashes.resize(prefixes.size());
  const std::string hiddenMarker = "/" + std::string(kHiddenMetadataFolder) + "/";
  // Candidates by first word; a repeated first word keeps the first.
  std::map<uint64_t, Hash128> candidates;
  for (const auto& record : listing) {
    if (!record || record->kind == 'D' || record->path.find(hiddenMarker) != std::string::npos) continue;
    // Milliseconds are cut to whole seconds to match tableTime, so a file changed within the
    // table's own second still counts.
    if (onlyOlder && record->mtimeMs / 1000 > tableTime) continue;
    const CLOUDURI uri = parser.ParseUri(record->path);
    const Hash128 hash = EntryPathHash(uri.prefix + uri.name);
    candidates.emplace(hash.high, hash);
  }
  for (size_t i = 0; i < prefixes.size(); ++i) {
    const HashPrefix& p = prefixes[i];
    // A 128-bit prefix is already the whole hash and needs no candidate.
    if (p.bits >= 128) {
      hashes[i] = p.hash;
      continue;
    }
    // The prefix padded with zeros is the smallest first word it can match, so the first candidate
    // at or above it is the only one to test. For 12 bits 0xABC the search starts at
    // 0xABC0000000000000: 0xABC4... matches, 0xABD0... does not. Only the first 64 bits are
    // compared, and of several matches the lowest is taken.
    const auto found = candidates.lower_bound(TopBits(p.hash.high, p.bits));
    // A row with no match keeps what `hashes` held after the resize, and the method still returns
    // true.
    if (found == candidates.end()) continue;
    if (TopBits(found->first, p.bits) == TopBits(p.hash.high, p.bits)) hashes[i] = found->second;
  }
  return true;
}

}  // namespace AttributeCodec

}  // namespace consolidation
