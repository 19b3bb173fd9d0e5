// statvfs, statvfs64, statfs and pathconf of cloud paths and of the
// virtual root, and fstatvfs and fstatfs of our descriptors. An object
// store has no blocks or inodes to count: every form reports the capacity
// and free space of the settings (total_space_override,
// free_space_override) in 65536-byte blocks with the back end's name limit,
// so that df, statfs and statvfs tell one story whichever a program asks;
// pathconf reports the back end's name and path limits.
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "clientfs/LocalClientFile.h"
#include "clientfs/RemoteClientFS.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "libc/RealFunctions.h"
#include "twine/TwineClientFS.h"

namespace {

constexpr uint64_t kReportedBlock = 65536;

// The block and file counts of one answer.
struct VfsCounts {
  uint64_t blocks, freeBlocks, files, freeFiles, nameMax;
};

// The fields that statvfs, statvfs64 and statfs records share by name.
template <typename Record>
void FillCounts(Record* record, const VfsCounts& counts) {
  record->f_bsize = kReportedBlock;
  record->f_frsize = kReportedBlock;
  record->f_blocks = counts.blocks;
  record->f_bfree = counts.freeBlocks;
  record->f_bavail = counts.freeBlocks;
  record->f_files = counts.files;
  record->f_ffree = counts.freeFiles;
}

// A statvfs or statvfs64 record (one layout on x86-64).
template <typename Record>
void FillRecord(Record* record, const VfsCounts& counts) {
  FillCounts(record, counts);
  record->f_favail = counts.freeFiles;
  record->f_fsid = 0;
  record->f_flag = 0;
  record->f_namemax = counts.nameMax;
}

}  // namespace

long AlternateFS::Pathconf(const char* path, int name) {
  if (name != _PC_NAME_MAX && name != _PC_PATH_MAX) return -1;
  std::string resolved = SelectClientFSForOp(path, kSelNoFollow, settings_->uriMode,
                                             settings_->cloud != 0, nullptr);
  uint64_t maxPath = 0, maxName = 0;
  if (resolved.empty() || !aggregate_.pathconf(resolved.c_str(), &maxPath, &maxName)) return -1;
  return static_cast<long>(name == _PC_NAME_MAX ? maxName : maxPath);
}

// Steps shared by every form: the cloud back end's name limit, or for the
// virtual root and the folders above it (the router's local file system)
// the real answer for "/". name is a caller's path (selection kSelNoFollow)
// or an open handle's name (kSelStrictNoRoot). realStatvfs answers for a
// path the kernel knows. 1: fill the record with the name limit in
// *nameMax; 0: the record holds the kernel's answer for a local path;
// -1: failed with errno.
template <typename Record, typename RealStatvfs>
static int PrepareVfsAnswer(AlternateFS& context, const char* name, int selection,
                            Record* record, RealStatvfs realStatvfs, uint64_t* nameMax) {
  ClientFS* fs = nullptr;
  std::string resolved = context.SelectClientFSForOp(
      name, selection, context.Settings().uriMode, context.Settings().cloud != 0, &fs);
  *nameMax = 0;
  if (fs && fs != context.Selector().GetLocalClientFS() && dynamic_cast<RemoteClientFS*>(fs)) {
    uint64_t maxPath = 0;
    return context.Aggregate().pathconf(resolved.c_str(), &maxPath, nameMax) ? 1 : -1;
  }
  if (auto* twineFs = dynamic_cast<twine::TwineClientFS*>(fs)) {
    // A migrated file answers for the folder its shadow lies in.
    if constexpr (std::is_same_v<Record, struct statfs>) {
      return twineFs->statfs(record, resolved.c_str()) == 0 ? 0 : -1;
    } else {
      static_assert(sizeof(Record) == sizeof(struct statvfs));
      return twine::TwineStatvfs(twineFs, reinterpret_cast<struct statvfs*>(record), resolved.c_str()) == 0 ? 0 : -1;
    }
  }
  std::string given = name ? name : "";
  if (context.IsCloudRootPath(given) || context.IsAboveCloudRoot(given)) {
    (void)realStatvfs("/", record);
    return 1;
  }
  // A plain local path is the kernel's to answer: a missing one stays
  // missing instead of borrowing the cloud's figures.
  return realStatvfs(resolved.empty() ? given.c_str() : resolved.c_str(), record) == 0 ? 0 : -1;
}

// The figures of the capacity settings, in kReportedBlock units.
static VfsCounts CapacityCounts(const GlobalOptions& settings, uint64_t nameMax) {
  uint64_t capacity = static_cast<uint64_t>(settings.totalSpaceOverride);
  uint64_t freeBytes = static_cast<uint64_t>(settings.freeSpaceOverride);
  return {capacity / kReportedBlock, freeBytes / kReportedBlock, capacity / kReportedBlock,
          capacity / (2 * kReportedBlock), nameMax};
}

// A statvfs or statvfs64 record (one layout on x86-64).
template <typename Record, typename RealStatvfs>
static int VfsAnswer(AlternateFS& context, const char* name, int selection, Record* record,
                     RealStatvfs realStatvfs) {
  uint64_t nameMax = 0;
  int step = PrepareVfsAnswer(context, name, selection, record, realStatvfs, &nameMax);
  if (step <= 0) return step;
  FillRecord(record, CapacityCounts(context.Settings(), nameMax));
  return 0;
}

template <typename RealStatfs>
static int FsAnswer(AlternateFS& context, const char* name, int selection, struct statfs* record,
                    RealStatfs realStatfs) {
  uint64_t nameMax = 0;
  int step = PrepareVfsAnswer(context, name, selection, record, realStatfs, &nameMax);
  if (step <= 0) return step;
  const VfsCounts counts = CapacityCounts(context.Settings(), nameMax);
  std::memset(record, 0, sizeof *record);
  // A network file system: what changes there is not told to inotify, and
  // tools that know it (tail -f) watch by polling.
  record->f_type = NFS_SUPER_MAGIC;
  FillCounts(record, counts);
  record->f_namelen = static_cast<long>(counts.nameMax);
  return 0;
}

int AlternateFS::Statvfs64(const char* path, struct statvfs64* record) {
  return VfsAnswer(*this, path, kSelNoFollow, record, real_statvfs64);
}

int AlternateFS::Statvfs(const char* path, struct statvfs* record) {
  return VfsAnswer(*this, path, kSelNoFollow, record, real_statvfs);
}

int AlternateFS::Statfs(const char* path, struct statfs* record) {
  return FsAnswer(*this, path, kSelNoFollow, record, real_statfs);
}

// A descriptor stands for its handle's name; what the kernel answers is
// asked of the descriptor itself, which also holds a file that is unlinked
// or not stored yet.
int AlternateFS::Fstatvfs64(int fd, HandleClientFile& handle, struct statvfs64* record) {
  if (dynamic_cast<const LocalClientFile*>(&handle)) return real_fstatvfs64(fd, record);
  return VfsAnswer(*this, handle.name().c_str(), kSelStrictNoRoot, record,
                   [fd](const char*, struct statvfs64* r) { return real_fstatvfs64(fd, r); });
}

int AlternateFS::Fstatfs(int fd, HandleClientFile& handle, struct statfs* record) {
  if (dynamic_cast<const LocalClientFile*>(&handle)) return real_fstatfs(fd, record);
  return FsAnswer(*this, handle.name().c_str(), kSelStrictNoRoot, record,
                  [fd](const char*, struct statfs* r) { return real_fstatfs(fd, r); });
}
