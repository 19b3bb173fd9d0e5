// Object records (class 0x100201): a list of named values of one path.
// Layout after the header: 32-bit entry count at 24, entries from 28, each
// 32-bit length in 16-bit units, 32-bit (name length + 2) / 2, 32-bit value
// length, the name with its NUL padded to even length, then the value.
// Built records are owned by the caller (FreeRecordBuffer). Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "common/SharePersist/SpRecord.h"

struct SpNamedValue {
  std::string name;
  std::string value;  // bytes; its size is the value length
  bool operator==(const SpNamedValue&) const = default;
};

[[nodiscard]] uint32_t ObjectRecordSize(const std::vector<SpNamedValue>& values);
// Class 0x100201, expiry now + ExpiryPeriodMs(100); null when allocation fails.
[[nodiscard]] SpRecordBase* BuildObjectRecord(uint64_t transId, const std::vector<SpNamedValue>& values);
[[nodiscard]] SpRecordBase* CopyObjectRecord(uint64_t transId, const SpRecordBase* source);
// The entries of an object record; stops at the first entry that does not
// lie inside the record.
[[nodiscard]] std::vector<SpNamedValue> ObjectRecordEntries(const SpRecordBase* record);
