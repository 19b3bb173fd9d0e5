#include "cache/DiskCacheRecords.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t kUsageFixed = 48;
constexpr uint64_t kRegionsFixed = 60;

// Words of a record of `bytes` bytes, rounded up to 8 as the store keeps it.
DiskCacheRecordBytes Zeroed(uint64_t bytes) { return DiskCacheRecordBytes((bytes + 7) / 8, 0); }

void PutHeader(DiskCacheRecordBytes& words, uint32_t cls, uint64_t size, uint64_t n, uint64_t blockSize) {
  auto* bytes = reinterpret_cast<unsigned char*>(words.data());
  uint32_t size32 = static_cast<uint32_t>(size);
  uint64_t transId = 1;
  std::memcpy(bytes, &cls, 4);
  std::memcpy(bytes + 4, &size32, 4);
  std::memcpy(bytes + 8, &transId, 8);
  std::memcpy(bytes + 16, &n, 8);
  std::memcpy(bytes + 24, &blockSize, 8);
}

uint64_t Word(const unsigned char* bytes, uint64_t at) {
  uint64_t v;
  std::memcpy(&v, bytes + at, 8);
  return v;
}

// n and the entries at `at`, when the record's size word holds them.
std::optional<DiskCacheCounts> DecodeEntries(const SpRecordBase* record, uint32_t cls, uint64_t fixed,
                                             uint64_t at) {
  if (!record || !SpIsClass(record->objectClass, cls) || record->maxRecordSize < fixed) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(record);
  uint64_t n = Word(bytes, 16);
  if (n > (record->maxRecordSize - fixed) / 16) return std::nullopt;
  DiskCacheCounts entries;
  for (uint64_t i = 0; i < n; ++i) entries.emplace(Word(bytes, at + 16 * i), Word(bytes, at + 16 * i + 8));
  return entries;
}

}  // namespace

const char* DiskCacheCachedStateName(uint32_t state) {
  switch (state) {
    case kDcNotCached: return "not cached";
    case kDcHot: return "hot";
    case kDcUnpinned: return "unpinned";
    case kDcInProgress: return "in progress";
    case kDcPinned: return "pinned";
    case kDcParentPinned: return "parent pinned";
    case kDcReset: return "reset";
    default: return "invalid";
  }
}

std::string SpKey128HexText(const SpKey128& key) {
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(key.second),
                static_cast<unsigned long long>(key.first));
  return text;
}

SpKey128 DiskCacheFileKey(const std::string& uri, const std::string& identity) {
  return SpKey128Hash(kDiskCacheUsageClass, uri + "\n" + identity);
}

SpKey128 DiskCacheRegionsKey(const std::string& uri) { return SpKey128Hash(kDiskCacheRegionsClass, uri); }

DiskCacheRecordBytes BuildUsageRecord(const DiskCacheCounts& usage, uint64_t blockSize, uint32_t state) {
  uint64_t size = kUsageFixed + 16 * usage.size();
  DiskCacheRecordBytes words = Zeroed(size);
  PutHeader(words, kDiskCacheUsageClass, size, usage.size(), blockSize);
  size_t w = 4;
  for (const auto& [start, count] : usage) {
    words[w++] = start;
    words[w++] = count;
  }
  words[w] = state;
  return words;
}

DiskCacheRecordBytes BuildRegionsRecord(const DiskCacheRegionsSnapshot& snapshot) {
  uint64_t size = kRegionsFixed + 16 * snapshot.entries.size();
  DiskCacheRecordBytes words = Zeroed(size);
  PutHeader(words, kDiskCacheRegionsClass, size, snapshot.entries.size(), snapshot.blockSize);
  words[4] = snapshot.state;  // state at 32, reserved word at 36 stays 0
  size_t w = 5;
  for (const auto& [start, span] : snapshot.entries) {
    words[w++] = start;
    words[w++] = span;
  }
  words[w++] = snapshot.fileKey.first;
  words[w] = snapshot.fileKey.second;
  return words;
}

uint32_t DecodeUsageState(const SpRecordBase* record) {
  if (!DecodeEntries(record, kDiskCacheUsageClass, kUsageFixed, 32)) return kDcNotCached;
  const auto* bytes = reinterpret_cast<const unsigned char*>(record);
  return static_cast<uint32_t>(Word(bytes, 32 + 16 * Word(bytes, 16)));
}

std::optional<DiskCacheCounts> DecodeUsageRecord(const SpRecordBase* record) {
  return DecodeEntries(record, kDiskCacheUsageClass, kUsageFixed, 32);
}

std::optional<DiskCacheRegionsSnapshot> DecodeRegionsRecord(const SpRecordBase* record) {
  std::optional<DiskCacheCounts> entries = DecodeEntries(record, kDiskCacheRegionsClass, kRegionsFixed, 40);
  if (!entries) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(record);
  DiskCacheRegionsSnapshot snapshot;
  snapshot.blockSize = Word(bytes, 24);
  std::memcpy(&snapshot.state, bytes + 32, 4);
  uint64_t keyAt = 40 + 16 * Word(bytes, 16);
  snapshot.fileKey.first = Word(bytes, keyAt);
  snapshot.fileKey.second = Word(bytes, keyAt + 8);
  snapshot.entries = std::move(*entries);
  return snapshot;
}
