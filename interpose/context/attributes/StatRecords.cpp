#include "interpose/context/attributes/StatRecords.h"

#include <sys/sysmacros.h>

#include <cstring>

#include "clientfs/InodeNumber.h"

void CopyStat(const struct stat* source, struct stat* destination) {
  if (!source || !destination) return;
  struct stat copy;
  std::memset(&copy, 0, sizeof copy);
  copy.st_dev = source->st_dev;
  copy.st_ino = source->st_ino;
  copy.st_nlink = source->st_nlink;
  copy.st_mode = source->st_mode;
  copy.st_uid = source->st_uid;
  copy.st_gid = source->st_gid;
  copy.st_rdev = source->st_rdev;
  copy.st_size = source->st_size;
  copy.st_blksize = source->st_blksize;
  copy.st_blocks = source->st_blocks;
  copy.st_atim = source->st_atim;
  copy.st_mtim = source->st_mtim;
  copy.st_ctim = source->st_ctim;
  // Copied through a local so that overlapping records stay intact.
  std::memcpy(destination, &copy, sizeof copy);
}

void FillVirtualRootRecord(const std::string& path, struct stat* record) {
  std::memset(record, 0, sizeof *record);
  std::string_view name = path;
  if (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  record->st_dev = kVirtualRootDevice;
  record->st_ino = MakeInodeNumber(std::nullopt, name);
  record->st_nlink = 1;
  record->st_mode = kVirtualRootMode;
  record->st_blksize = 512;
}

namespace {
struct statx_timestamp ToStatx(const struct timespec& t) {
  struct statx_timestamp s;
  std::memset(&s, 0, sizeof s);
  s.tv_sec = t.tv_sec;
  s.tv_nsec = static_cast<uint32_t>(t.tv_nsec);
  return s;
}
}  // namespace

void FillStatxFromStat(const struct stat& st, unsigned requestedMask, struct statx* out) {
  out->stx_mask = (requestedMask & ~kStatxAlwaysClear) | kStatxAlways;
  out->stx_blksize = static_cast<uint32_t>(st.st_blksize);
  out->stx_attributes = 0;
  out->stx_nlink = static_cast<uint32_t>(st.st_nlink);
  out->stx_uid = st.st_uid;
  out->stx_gid = st.st_gid;
  out->stx_mode = static_cast<uint16_t>(st.st_mode);
  out->stx_ino = st.st_ino;
  out->stx_size = static_cast<uint64_t>(st.st_size);
  out->stx_blocks = static_cast<uint64_t>(st.st_blocks);
  out->stx_attributes_mask = 0;
  out->stx_atime = ToStatx(st.st_atim);
  out->stx_btime = ToStatx(st.st_mtim);
  out->stx_ctime = ToStatx(st.st_ctim);
  out->stx_mtime = ToStatx(st.st_mtim);
  out->stx_rdev_major = major(st.st_rdev);
  out->stx_rdev_minor = minor(st.st_rdev);
  out->stx_dev_major = major(st.st_dev);
  out->stx_dev_minor = minor(st.st_dev);
}

