/*
 * Converts attribute tables to compact payload bytes and back. On the way out, cache entries
 * become rows in BuildConsolidatedAttributes, InitHashPrefixes gives each row its prefix,
 * EncodeConsolidationPayload writes the bytes and WriteConsolidation cuts them into object names;
 * deconsolidate reads the same bytes again. Rows are written in ctime order so that ctimes can be
 * stored as differences, and the optional columns hold values only for the rows whose mask has
 * their bit. Nothing in the payload marks where a column begins, so reader and writer must agree
 * on the order, width and presence of every field.
 */
#include "consolidation/ConsolidationTable.h"

#include <cstdarg>
#include <cstdio>

#include "common/CloudLog.h"
#include "consolidation/PayloadParts.h"

namespace consolidation {

namespace {

using AttributeCodec::ConsolidatedAttributes;

constexpr int kCompressionLevel = 13;
// The reader and the writer of the bit fields both take this width; changing it makes payloads
// already stored unreadable.
constexpr int kPrefixLengthBits = 7;

// The empty table of a payload that does not decode.
TablePtr FailedTable() {
  auto table = std::make_shared<ConsolidatedAttributes>();
  table->decodeState = kDecodeFailed;
  return table;
}

TablePtr FailedTable(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Texts over 255 characters are cut by vsnprintf. The result is logged through "%s" so that a
// percent sign in it is not read as a format again.
TablePtr FailedTable(int level, const char* format, ...) {
  char message[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  CloudLogPrintf(level, "%s", message);
  return FailedTable();
}

// A reader of big-endian fields over any byte source.
bool ReadFixed(AbstractReader& reader, size_t width, uint64_t& value) {
  uint8_t bytes[8];
  // The width test comes first because a wider field would overrun the 8-byte buffer. On failure
  // `value` keeps what it had.
  if (width > sizeof bytes || reader.Read(bytes, width) < 0) return false;
  value = ReadBigEndian(bytes, width);
  return true;
}

void WriteItf8(AbstractWriter& out, uint64_t value) {
  uint8_t bytes[5];
  // ITF-8 carries 32 bits: of a wider count or time the low 32 go.
  out.Write(bytes, Itf8ToBuffer(bytes, static_cast<uint32_t>(value)));
}

void WriteLtf8(AbstractWriter& out, uint64_t value) {
  uint8_t bytes[9];
  out.Write(bytes, Ltf8ToBuffer(bytes, value));
}

void WriteFixed(AbstractWriter& out, uint64_t value, size_t width) {
  uint8_t bytes[8];
  out.Write(bytes, WriteBigEndian(bytes, value, width));
}

unsigned long Ul(uint64_t v) { return static_cast<unsigned long>(v); }

// The tail columns: a byte per row (bit 0x01 an access time, 0x02 an inode
// number), then the access times (LTF-8 nanoseconds) and the inode numbers
// (8 bytes) of the rows that have them. A table none of whose rows has
// either ends before it, as tables did before there was a tail.
constexpr uint8_t kTailAtimeBit = 0x01, kTailInodeBit = 0x02;

// Gives a row's tail byte. An access time counts only on a row that also has an mtime; an inode
// number of 0 means none. The size tests let a table without these columns through, and a row with
// both values gives 0x03. WriteTailColumns asks again for each column, so the answer must not
// change in between.
uint8_t TailBits(const ConsolidatedAttributes& table, size_t row) {
  uint8_t bits = 0;
  if (row < table.atimes.size() && table.atimes[row] != kAbsentTime && (table.masks[row] & kAttrMtime))
    bits |= kTailAtimeBit;
  if (row < table.inodes.size() && table.inodes[row] != 0) bits |= kTailInodeBit;
  return bits;
}

void WriteTailColumns(AbstractWriter& columns, const ConsolidatedAttributes& table, const std::vector<size_t>& order) {
  bool any = false;
  for (size_t row : order) any |= TailBits(table, row) != 0;
  if (!any) return;
  for (size_t row : order) {
    const uint8_t bits = TailBits(table, row);
    columns.Write(&bits, 1);
  }
  for (size_t row : order)
    if (TailBits(table, row) & kTailAtimeBit) WriteLtf8(columns, table.atimes[row]);
  for (size_t row : order)
    if (TailBits(table, row) & kTailInodeBit) WriteFixed(columns, table.inodes[row], 8);
}

// False when a tail begins and breaks off.
bool ReadTailColumns(DecompressReader& columns, ConsolidatedAttributes& table) {
  const size_t n = table.rows();
  if (n == 0) return true;
  std::vector<uint8_t> bits(n, 0);
  if (columns.Read(bits.data(), 1) < 0) return true;  // a table written without a tail
  if (n > 1 && columns.Read(bits.data() + 1, n - 1) < 0) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!(bits[i] & kTailAtimeBit)) continue;
    if (columns.Ltf8Read(value) < 0) return false;
    table.atimes[i] = value;
  }
  for (size_t i = 0; i < n; ++i) {
    if (!(bits[i] & kTailInodeBit)) continue;
    if (!ReadFixed(columns, 8, value)) return false;
    table.inodes[i] = value;
  }
  return true;
}

}  // namespace

// Reads the fields strictly in the order EncodeConsolidationPayload wrote them. A failure returns
// a new empty table, so a half-filled one never reaches the caller. Rows come out in the written
// order, by ctime, and not in the order of the original entries.
TablePtr deconsolidate(const std::string& payload, int form) {
  StdStringReader reader(payload);
  auto table = std::make_shared<ConsolidatedAttributes>();
  uint32_t n = 0;
  if (reader.Itf8Read(n) < 0) return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading table size");
  if (form == kMergedForm) {
    uint64_t units = 0;
    if (!ReadFixed(reader, 3, units)) return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading timestamp");
    // Three bytes of 300-second units: a stored 4 gives 1200 seconds.
    table->tableTime = units * kTableTimeUnit;
  } else {
    uint32_t base = 0;
    if (reader.Itf8Read(base) < 0) return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading min timestamp");
    table->tableTime = base;
  }
  table->hasRecordTimes = form;

  // Nothing is sized by the claimed row count: every row must be read.
  BitReader bits(&reader, kPrefixLengthBits);
  if (bits.failed()) return FailedTable(LOG_DEBUG, "[deconsolidate] Error initializing hash reader");
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t field[16];
    // A field holds up to 16 bytes, a whole 128-bit hash; ReadBits signals a failed read with 255,
    // which no prefix length reaches.
    const int length = bits.ReadBits(field);
    if (length == 255) return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading hash #%lu/%lu", Ul(i), Ul(n));
    table->prefixes.push_back(MakeHashPrefix(length, field));
    // EncodePosixConsolidation writes partial tables with 128-bit prefixes, so the prefix is the
    // hash itself. In the merged form prefixes may be shorter, and `hashes` stays empty until the
    // caller restores it.
    if (form == kPartialForm) table->hashes.push_back(table->prefixes.back().hash);
  }
  if (form == kMergedForm && !VerifyHashPrefixes(table->prefixes))
    return FailedTable(LOG_WARNING, "Failed to retrieve metadata : hashes could not be uniquely identified");

  DecompressReader columns(&reader);
  if (form == kPartialForm) {
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t delta = 0;
      if (columns.Itf8Read(delta) < 0)
        return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading single attribute timestamp #%lu/%lu", Ul(i),
                           Ul(n));
      table->recordTimes.push_back(static_cast<uint32_t>(delta + table->tableTime));
    }
  }
  uint32_t groupCount = 0, ownerCount = 0;
  if (columns.Itf8Read(groupCount) < 0) return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading gid size");
  if (columns.Itf8Read(ownerCount) < 0) return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading uid size");
  // There cannot be more distinct ids than rows. Testing this here also bounds the two id loops
  // further down by the row count.
  if (groupCount > n || ownerCount > n) return FailedTable();

  std::vector<uint64_t> groupPositions, ownerPositions;
  if (n > 0) {
    // All masks come before the first optional column, since they alone tell which rows have a
    // value in it. The later loops therefore walk the rows again and skip those without the
    // column's bit.
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t mask = 0;
      if (columns.Read(&mask, 1) < 0)
        return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading mask #%lu/%lu", Ul(i), Ul(n));
      table->masks.push_back(mask);
    }
    // Absent values of a decoded table: all ones at the column's width.
    table->modes.assign(n, 0xFFFF);
    table->ctimes.assign(n, ~uint64_t{0});
    table->mtimes.assign(n, ~uint64_t{0});
    table->aclHashes.assign(n, 0xFFFFFFFF);
    table->defaultAclHashes.assign(n, 0xFFFFFFFF);
    table->locationIds.assign(n, 0xFFFF);
    table->atimes.assign(n, kAbsentTime);
    table->inodes.assign(n, 0);
    groupPositions.assign(n, ~uint64_t{0});
    ownerPositions.assign(n, ~uint64_t{0});
    const auto& masks = table->masks;
    uint64_t value = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (!(masks[i] & kAttrMode)) continue;
      if (!ReadFixed(columns, 2, value))
        return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading mode #%lu/%lu", Ul(i), Ul(n));
      table->modes[i] = static_cast<uint16_t>(value);
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (!(masks[i] & kAttrGid)) continue;
      if (!ReadFixed(columns, ByteWidth(groupCount), groupPositions[i]))
        return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading gid index #%lu, %lu", Ul(i), Ul(n));
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (!(masks[i] & kAttrUid)) continue;
      if (!ReadFixed(columns, ByteWidth(ownerCount), ownerPositions[i]))
        return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading uid index #%lu,%lu", Ul(i), Ul(n));
    }
    bool firstCtime = true;
    uint64_t previousCtime = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (!(masks[i] & kAttrCtime)) continue;
      if (columns.Ltf8Read(value) < 0)
        return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading ctime delta #%lu/%lu", Ul(i), Ul(n));
      // The first stored value is a ctime itself, each later one the distance from the ctime
      // before: 100, 150, 50 decode to 100, 250, 300. Rows without a ctime do not break the chain.
      previousCtime = firstCtime ? value : previousCtime + value;
      firstCtime = false;
      table->ctimes[i] = previousCtime;
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (!(masks[i] & kAttrMtime)) continue;
      uint8_t later = 0;
      if (columns.Read(&later, 1) < 0)
        return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading mtimes to ctime #%lu/%lu sign", Ul(i), Ul(n));
      if (columns.Ltf8Read(value) < 0)
        return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading mtimes to ctime #%lu/%lu diff", Ul(i), Ul(n));
      // The byte gives the direction and the value the distance: ctime 100 with 1 and 30 gives
      // 130, with 0 and 30 gives 70. The ctimes must be complete before this loop.
      table->mtimes[i] = later ? table->ctimes[i] + value : table->ctimes[i] - value;
    }
    const struct {
      uint8_t bit;
      size_t width;
      const char* message;
    } tails[] = {
        {kAttrAclHash, 4, "[deconsolidate] Error reading acl hash #%lu/%lu"},
        {kAttrDefaultAclHash, 4, "[deconsolidate] Error reading default acl hash #%lu/%lu"},
        {kAttrLocationId, 2, "[deconsolidate] Error reading location id #%lu/%lu"},
    };
    for (const auto& tail : tails) {
      for (uint32_t i = 0; i < n; ++i) {
        if (!(masks[i] & tail.bit)) continue;
        if (!ReadFixed(columns, tail.width, value)) {
          char message[96];
          std::snprintf(message, sizeof message, tail.message, Ul(i), Ul(n));
          return FailedTable(LOG_DEBUG, "%s", message);
        }
        if (tail.bit == kAttrAclHash) table->aclHashes[i] = static_cast<uint32_t>(value);
        if (tail.bit == kAttrDefaultAclHash) table->defaultAclHashes[i] = static_cast<uint32_t>(value);
        if (tail.bit == kAttrLocationId) table->locationIds[i] = static_cast<uint16_t>(value);
      }
    }
  }
  // A set keeps the ids ascending and without repeats; ResolveIdPositions looks the positions read
  // above up in that form.
  std::set<uint32_t> groups, owners;
  for (uint32_t k = 0; k < groupCount; ++k) {
    uint32_t id = 0;
    if (columns.Itf8Read(id) < 0)
      return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading unique gid #%lu/%lu", Ul(k), Ul(n));
    groups.insert(id);
  }
  for (uint32_t k = 0; k < ownerCount; ++k) {
    uint32_t id = 0;
    if (columns.Itf8Read(id) < 0)
      return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading unique uid #%lu/%lu", Ul(k), Ul(n));
    owners.insert(id);
  }
  table->gids = ResolveIdPositions(groupPositions, groups);
  // An empty result is an error only if there were rows; an empty table has no positions to
  // resolve.
  if (table->gids.empty() && !groupPositions.empty())
    return FailedTable(LOG_DEBUG, "[deconsolidate] Reading consolidation posix failed, gids are ill-formed");
  table->uids = ResolveIdPositions(ownerPositions, owners);
  if (table->uids.empty() && !ownerPositions.empty())
    return FailedTable(LOG_DEBUG, "[deconsolidate] Reading consolidation posix failed, uids are ill-formed");
  if (!ReadTailColumns(columns, *table))
    return FailedTable(LOG_DEBUG, "[deconsolidate] Error reading access times and inode numbers");
  return table;
}

// Entries are taken in order, because an entry without a key adds to the last row made. Hashes,
// record times and rows grow together, one of each per keyed entry.
TablePtr BuildConsolidatedAttributes(const std::vector<AttributeCacheEntry>& entries) {
  auto table = std::make_shared<ConsolidatedAttributes>();
  for (const AttributeCacheEntry& entry : entries) {
    if (entry.key.empty()) {
      // A continuation with no row before it has nothing to continue.
      if (table->rows() > 0) (void)table->MergeRecord(table->rows() - 1, entry);
      continue;
    }
    table->hashes.push_back(HashBytesToUint128(entry.key));
    table->recordTimes.push_back(static_cast<int64_t>(static_cast<uint64_t>(entry.changedNs) / 1000000000ull));
    table->AppendEmptyRow();
    (void)table->MergeRecord(table->rows() - 1, entry);
  }
  return table;
}

// A byteLength of 16 gives 128 bits, the whole hash. Existing prefixes stay, so the table should
// have none yet; a second call would leave two per row.
void InitHashPrefixes(ConsolidatedAttributes& table, int byteLength) {
  for (const Hash128& hash : table.hashes) table.prefixes.push_back({hash, static_cast<uint8_t>(byteLength * 8)});
}

// Writes the row count, the table time or base and the prefixes uncompressed, then the columns
// through the compressor. `hashes` is put into the written order, while the other columns stay as
// they are and are read through `order`.
bool EncodeConsolidationPayload(ConsolidatedAttributes& table, std::string& payload) {
  table.uniqueGids.clear();
  table.uniqueUids.clear();
  table.gidIndexes.clear();
  table.uidIndexes.clear();
  BuildIdTables(table);
  const std::vector<EncodedPrefix> prefixBytes = HashPrefixBytes(table.prefixes);
  if (prefixBytes.empty()) {
    CloudLogPrintf(LOG_WARNING, "Failed to consolidate because cannot find unique hashes");
    return false;
  }
  const auto [groupCount, groupPositions] = EncodeIdIndexes(table.gidIndexes, table.uniqueGids);
  const auto [ownerCount, ownerPositions] = EncodeIdIndexes(table.uidIndexes, table.uniqueUids);
  // Row numbers by ascending ctime, and the step from each ctime to the next: ctimes 300, 100, 250
  // give the order 1, 2, 0 and the differences 100, 150, 50.
  const auto [ctimeDifferences, order] = SortAndDeltaEncode(table.ctimes);

  StdStringWriter out;
  WriteItf8(out, prefixBytes.size());
  std::vector<uint64_t> recordOffsets;
  if (table.hasRecordTimes == 0) {
    // The remainder is dropped: a time of 1000 is stored as 3 and read back as 900.
    WriteFixed(out, table.tableTime / kTableTimeUnit, 3);
  } else if (table.hasRecordTimes == 1) {
    int64_t base = 0;
    std::tie(recordOffsets, base) = RecordTimeBase(table);
    WriteItf8(out, static_cast<uint64_t>(base));
  }
  // Element k of `hashes` must belong to the k-th written row, because ConsolidateDirectoryRecords
  // stores the full hashes in this order beside the payload. Without a hash for each row the list
  // is left alone.
  if (table.hashes.size() == order.size()) table.hashes = ApplyPermutation(table.hashes, order);

  BitWriter bits(&out, kPrefixLengthBits);
  for (size_t row : order) {
    uint8_t field[16] = {};
    const EncodedPrefix& prefix = prefixBytes[row];
    std::copy(prefix.bytes.begin(), prefix.bytes.end(), field);
    // At least one bit is written, even for a prefix of no bits.
    bits.WriteBits(std::max<int>(prefix.bits, 1), field);
  }
  // Must come before the compressor writes, since both put their bytes into `out`.
  bits.Finish();

  CompressWriter columns(&out, nullptr, kCompressionLevel);
  if (table.hasRecordTimes == 1)
    for (size_t row : order) WriteItf8(columns, recordOffsets[row]);
  WriteItf8(columns, groupCount);
  WriteItf8(columns, ownerCount);
  for (size_t row : order) columns.Write(&table.masks[row], 1);
  const auto has = [&](size_t row, uint8_t bit) { return (table.masks[row] & bit) != 0; };
  for (size_t row : order)
    if (has(row, kAttrMode)) WriteFixed(columns, table.modes[row], 2);
  for (size_t row : order)
    if (has(row, kAttrGid)) columns.Write(groupPositions[row].data(), groupPositions[row].size());
  for (size_t row : order)
    if (has(row, kAttrUid)) columns.Write(ownerPositions[row].data(), ownerPositions[row].size());
  // Rows without a ctime sort last, so the k-th ctime row is order[k].
  for (size_t k = 0; k < order.size(); ++k)
    if (has(order[k], kAttrCtime)) WriteLtf8(columns, ctimeDifferences[k]);
  // The distance is stored without a sign, so a byte tells the direction: ctime 100 and mtime 130
  // give 1 and 30, equal times give 0 and 0.
  for (size_t row : order) {
    if (!has(row, kAttrMtime)) continue;
    const uint64_t ctime = table.ctimes[row], mtime = table.mtimes[row];
    const uint8_t later = ctime < mtime ? 1 : 0;
    columns.Write(&later, 1);
    WriteLtf8(columns, later ? mtime - ctime : ctime - mtime);
  }
  for (size_t row : order)
    if (has(row, kAttrAclHash)) WriteFixed(columns, table.aclHashes[row], 4);
  for (size_t row : order)
    if (has(row, kAttrDefaultAclHash)) WriteFixed(columns, table.defaultAclHashes[row], 4);
  for (size_t row : order)
    if (has(row, kAttrLocationId)) WriteFixed(columns, table.locationIds[row], 2);
  for (uint32_t id : table.uniqueGids) WriteItf8(columns, id);
  for (uint32_t id : table.uniqueUids) WriteItf8(columns, id);
  WriteTailColumns(columns, table, order);
  columns.Flush();
  payload = out.Take();
  return true;
}

// On success the new names are added after those already in `names`. If encoding fails `names` is
// unchanged, but if the cutting fails it is emptied, including names from earlier calls.
bool WriteConsolidation(std::string prefix, ConsolidatedAttributes& table, std::vector<std::string>& names,
                        int splitAt, int maxPathSize) {
  std::string payload;
  if (!EncodeConsolidationPayload(table, payload)) return false;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  bool failed = false;
  std::vector<std::string> parts = SplitIntoConsolidationParts(payload, prefix, 0, maxPathSize, splitAt, failed);
  if (failed) {
    names.clear();
    return false;
  }
  names.insert(names.end(), parts.begin(), parts.end());
  return true;
}

std::vector<std::string> EncodePosixConsolidation(const std::vector<AttributeCacheEntry>& entries,
                                                  const std::string& prefix, int splitAt, int maxPathSize) {
  TablePtr table = BuildConsolidatedAttributes(entries);
  // Whole hashes and a time per row are what deconsolidate expects of the partial form; both must
  // be set before the payload is written.
  InitHashPrefixes(*table, 16);
  table->hasRecordTimes = 1;
  std::vector<std::string> names;
  (void)WriteConsolidation(prefix + "P/", *table, names, splitAt, maxPathSize);  // failure leaves names empty
  return names;
}

}  // namespace consolidation
