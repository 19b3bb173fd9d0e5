// The names of an entry's single-attribute objects in the "S/" sub-folder
// of its folder's hidden metadata folder: a short record carried whole in
// one name, a removal marker, or a long record (a head, name links for an
// entry name too long for the head, and data chunks). The names are a
// stored format parsed by every installation; the bodies stay empty.
// Pure apart from the real-time clock and the digest lock; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace consolidation {

// Record flags: the bit that announces the 64-bit value.
constexpr uint8_t kRecordHasValue = 0x02;
// The kind character of the single-attribute data chunks ("0" + 18 = "B").
constexpr int kAttributeChunkKind = 18;

// The names to create, in order (head, links, chunks for the long form).
// Empty on failure: errno ENAMETOOLONG when the folder or the long form
// leaves no room; untouched when the name needs more than nine link steps
// or the record more than 255 chunks. `text` is not read for a removal
// marker; `value` counts when flags carry kRecordHasValue. `splitAt` and
// `maxPathSize` are the bucket's settings.
[[nodiscard]] std::vector<std::string> BuildAttributeObjectNames(std::string_view objectPath, std::string_view text,
                                                                 uint8_t flags, uint64_t value, bool removalMarker,
                                                                 int splitAt, int maxPathSize);

// Appends the data-chunk names of one encoded record. `header` carries the
// chunk-index byte at countAt - 1 and the count byte at countAt; what
// follows the count byte goes with the first chunk only. `budget` is the
// characters that encoded header and record slice may take in one name.
bool SplitIntoChunkNames(std::string header, size_t countAt, int kind, int budget, std::string_view encoded,
                         std::string_view folder, std::vector<std::string>& names, int splitAt);

// The time stamp of names: CurrentTime256's low 48 bits.
[[nodiscard]] uint64_t NameTimeStamp();

}  // namespace consolidation
