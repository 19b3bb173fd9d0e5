// Consolidation payloads: the byte form of one attribute table (row count,
// table time or record-time base, hash-prefix bit fields, then the columns
// in one zstd block stream) and the writer and reader of that form. The
// payload of a partial consolidation (form 1) carries a time per row, that
// of a merged consolidation (form 0) one table time. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "consolidation/ConsolidatedAttributes.h"

namespace consolidation {

constexpr int kMergedForm = 0, kPartialForm = 1;
// A merged table keeps its time in whole units of this many seconds.
constexpr uint64_t kTableTimeUnit = 300;

// A new table; never null. A payload that does not decode gives an empty
// table with decodeState kDecodeFailed (and one DEBUG line).
[[nodiscard]] TablePtr deconsolidate(const std::string& payload, int form);

// One row per entry with a non-empty key; an entry with an empty key
// continues the row before it (and is dropped when there is none).
[[nodiscard]] TablePtr BuildConsolidatedAttributes(const std::vector<AttributeCacheEntry>& entries);
// Appends a prefix of byteLength * 8 bits per element of `hashes`.
void InitHashPrefixes(AttributeCodec::ConsolidatedAttributes& table, int byteLength);
// Writes the table's payload and appends its part names under `prefix`;
// false (and `names` cleared when the cutting failed) otherwise. Reorders
// `hashes` into the written row order.
bool WriteConsolidation(std::string prefix, AttributeCodec::ConsolidatedAttributes& table,
                        std::vector<std::string>& names, int splitAt, int maxPathSize);
// The object keys of a partial consolidation of the entries under
// `prefix` (the hidden folder, ending in "/") + "P/"; empty on failure.
[[nodiscard]] std::vector<std::string> EncodePosixConsolidation(const std::vector<AttributeCacheEntry>& entries,
                                                                const std::string& prefix, int splitAt,
                                                                int maxPathSize);
// The payload bytes alone (what WriteConsolidation cuts into parts).
[[nodiscard]] bool EncodeConsolidationPayload(AttributeCodec::ConsolidatedAttributes& table, std::string& payload);

}  // namespace consolidation
