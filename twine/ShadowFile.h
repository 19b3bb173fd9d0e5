// The shadow file of a migrated Twine file: its hidden name beside the
// file, its 24-byte header (little-endian: "TTFS", 24, 0, mode, padding,
// size) and the object URI after it, NUL-terminated. Readers accept a
// shadow only when the magic and the header length are right, so a file
// that merely carries the hidden name is never taken for a shadow.
// Plain functions over descriptors and paths; any thread; local calls go
// through the real_ stubs and keep errno as the named call left it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace twine {

// A full stop and U+FBF80 in UTF-8: every hidden Twine name begins with it.
inline constexpr std::string_view kShadowMarker{"\x2E\xF3\xBB\xBE\x80", 5};
inline constexpr size_t kShadowHeaderSize = 24;
inline constexpr size_t kShadowUriBufferSize = 4096;
// The shadow being built, before it takes the shadow's name.
inline constexpr std::string_view kTemporaryShadowSuffix = ".migrated";
// Ends the name of a copy-back's temporary file.
inline constexpr std::string_view kCopyBackSuffix = ".migrate";

struct ShadowStruct {
  char magic[4];
  uint16_t structSize;
  uint16_t reserved;
  int32_t mode;
  uint32_t padding;
  int64_t size;
};
static_assert(sizeof(ShadowStruct) == kShadowHeaderSize);

// A header for a file of this mode and size ("TTFS", 24, zero reserved and
// padding).
[[nodiscard]] ShadowStruct MakeShadowStruct(int32_t mode, int64_t size);
// The magic is "TTFS" and structSize 24; reserved and padding are ignored.
[[nodiscard]] bool IsValidShadowStruct(const ShadowStruct& header);

// Reads the 24 bytes at offset 0 of fd: true only when all arrived and they
// form a valid header (errno EINVAL for a short or damaged one).
[[nodiscard]] bool ReadShadowStruct(int fd, ShadowStruct* header);
// Writes the header at offset 0: true when all 24 bytes went out.
[[nodiscard]] bool WriteShadowStruct(int fd, const ShadowStruct& header);

// The object URI of the shadow at shadowPath: empty when the shadow cannot
// be opened or read, has no valid header, or holds no URI. At most 4096
// bytes after the header; the text before the first NUL.
[[nodiscard]] std::string ReadShadowUri(const std::string& shadowPath);

// "dir/" marker "name" for "dir/name"; empty for a path that ends with "/"
// or names nothing. The path is used as given (absolute or relative).
[[nodiscard]] std::string ShadowPathBeside(const std::string& path);
// "dir/" marker marker "name": where a rename puts the local file at path
// while a shadow takes its name. Hidden names never migrate, so this name
// is never a shadow's.
[[nodiscard]] std::string AsidePathBeside(const std::string& path);
// Whether a directory entry's name is one of Twine's hidden names.
[[nodiscard]] inline bool IsHiddenTwineName(std::string_view name) {
  return name.substr(0, kShadowMarker.size()) == kShadowMarker;
}

}  // namespace twine
