#include "common/SharePersist/SpObjectRecord.h"

#include <cstring>

#include "libc/PrivateAlloc.h"

namespace {

uint32_t EntryBytes(const SpNamedValue& v) {
  return static_cast<uint32_t>(((v.value.size() + (v.name.size() & ~size_t{1}) + 3) & ~size_t{1}) + 12);
}

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

uint32_t ObjectRecordSize(const std::vector<SpNamedValue>& values) {
  uint32_t size = 32;
  for (const auto& v : values) size += EntryBytes(v);
  return size;
}

SpRecordBase* BuildObjectRecord(uint64_t transId, const std::vector<SpNamedValue>& values) {
  const uint32_t size = ObjectRecordSize(values);
  auto* bytes = static_cast<uint8_t*>(PrivateCalloc(1, (size + 7) & ~7u));
  if (!bytes) return nullptr;
  auto* r = reinterpret_cast<SpRecordBase*>(bytes);
  r->objectClass = kSpObjectRecordClass;
  r->maxRecordSize = size;
  r->preparePgTransID = transId;
  r->expiry = NowMs() + ExpiryPeriodMs(100);
  Store32(bytes + 24, static_cast<uint32_t>(values.size()));
  uint8_t* p = bytes + 28;
  for (const auto& v : values) {
    const uint32_t entry = EntryBytes(v);
    Store32(p, entry / 2);
    Store32(p + 4, static_cast<uint32_t>((v.name.size() + 2) / 2));
    Store32(p + 8, static_cast<uint32_t>(v.value.size()));
    std::memcpy(p + 12, v.name.data(), v.name.size());
    const size_t nameField = (v.name.size() + 2) & ~size_t{1};
    std::memcpy(p + 12 + nameField, v.value.data(), v.value.size());
    p += entry;
  }
  return r;
}

std::vector<SpNamedValue> ObjectRecordEntries(const SpRecordBase* record) {
  std::vector<SpNamedValue> out;
  if (!record || record->maxRecordSize < 28) return out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  const uint32_t size = record->maxRecordSize;
  const uint32_t count = Load32(bytes + 24);
  size_t pos = 28;
  for (uint32_t i = 0; i < count && pos + 12 <= size; ++i) {
    const uint32_t units = Load32(bytes + pos);
    const size_t nameField = size_t{Load32(bytes + pos + 4)} * 2;
    const size_t valueLen = Load32(bytes + pos + 8);
    const size_t entry = size_t{units} * 2;
    if (entry < 12 + nameField + valueLen || pos + entry > size || nameField == 0) break;
    const char* name = reinterpret_cast<const char*>(bytes + pos + 12);
    out.push_back({std::string(name, strnlen(name, nameField)),
                   std::string(reinterpret_cast<const char*>(bytes + pos + 12 + nameField), valueLen)});
    pos += entry;
  }
  return out;
}

SpRecordBase* CopyObjectRecord(uint64_t transId, const SpRecordBase* source) {
  return BuildObjectRecord(transId, ObjectRecordEntries(source));
}
