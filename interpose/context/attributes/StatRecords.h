// The stat records the context builds itself: the copy into a caller's
// buffer, the record of the virtual root (and of directories above it), the
// statx record made from a stat record, and the size correction of cloud
// symbolic links. Pure functions over their arguments; no locks, no
// allocation beyond the returned strings.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/SplitPath.h"

// "ROOT" packed big-endian: st_dev of the virtual root.
inline constexpr uint64_t kVirtualRootDevice = 0x524F4F54;
inline constexpr mode_t kVirtualRootMode = 040555;

// statx: the type and mode bits are always reported, the birth time never.
inline constexpr unsigned kStatxAlwaysClear = 0x803;  // STATX_BTIME | STATX_TYPE | STATX_MODE
inline constexpr unsigned kStatxAlways = 0x3;         // STATX_TYPE | STATX_MODE

// The 512-byte blocks a cloud file of `size` bytes counts, rounded up, as
// the cloud back ends count a stored object: du adds up the sizes.
[[nodiscard]] inline blkcnt_t BlocksForSize(int64_t size) {
  return static_cast<blkcnt_t>((size > 0 ? size : 0) + 511) / 512;
}

// Clears the destination, then copies st_dev through st_ctim; padding and
// reserved words stay zero. Null pointers do nothing.
void CopyStat(const struct stat* source, struct stat* destination);

// The virtual-root record of `path` (its inode from the path without one
// trailing "/", so "/tavo" and "/tavo/" agree).
void FillVirtualRootRecord(const std::string& path, struct stat* record);

// Fills the statx fields from `st`; fields statx has beyond stat are left
// as they were. Birth time reports the modification time.
void FillStatxFromStat(const struct stat& st, unsigned requestedMask, struct statx* out);

