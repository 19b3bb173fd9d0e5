// statvfs, statvfs64, statfs and pathconf of cloud paths and of the
// virtual root. An object store has no blocks or inodes to count:
// statvfs64 and statfs report the capacity and free space of the settings
// (total_space_override, free_space_override) in 65536-byte blocks,
// statvfs the largest counts programs expect of a network file system,
// and pathconf the back end's name and path limits.
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "clientfs/RemoteClientFS.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "libc/RealFunctions.h"
#include "twine/TwineClientFS.h"

namespace {

constexpr uint64_t kReportedBlock = 65536;
// What statvfs (the 32-bit-minded form) reports: 48 bits of blocks, all
// bits of file counts.
constexpr uint64_t kStatvfsBlocks = 0xffffffffffff;
constexpr uint64_t kStatvfsFiles = ~uint64_t(0);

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

// Steps shared by both forms: the cloud back end's name limit, or for the
// virtual root and the folders above it (the router's local file system)
// the real answer for "/". 1: fill the record with the name limit in
// *nameMax; 0: the record holds the kernel's answer for a local path;
// -1: failed with errno.
template <typename Record, typename RealStatvfs>
static int PrepareVfsAnswer(AlternateFS& context, const char* path, Record* record,
                            RealStatvfs realStatvfs, uint64_t* nameMax) {
  ClientFS* fs = nullptr;
  std::string resolved = context.SelectClientFSForOp(
      path, kSelNoFollow, context.Settings().uriMode, context.Settings().cloud != 0, &fs);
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
  std::string given = path ? path : "";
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

int AlternateFS::Statvfs64(const char* path, struct statvfs64* record) {
  uint64_t nameMax = 0;
  int step = PrepareVfsAnswer(*this, path, record, real_statvfs64, &nameMax);
  if (step <= 0) return step;
  FillRecord(record, CapacityCounts(*settings_, nameMax));
  return 0;
}

int AlternateFS::Statfs(const char* path, struct statfs* record) {
  uint64_t nameMax = 0;
  int step = PrepareVfsAnswer(*this, path, record, real_statfs, &nameMax);
  if (step <= 0) return step;
  const VfsCounts counts = CapacityCounts(*settings_, nameMax);
  std::memset(record, 0, sizeof *record);
  // A network file system: what changes there is not told to inotify, and
  // tools that know it (tail -f) watch by polling.
  record->f_type = NFS_SUPER_MAGIC;
  FillCounts(record, counts);
  record->f_namelen = static_cast<long>(counts.nameMax);
  return 0;
}

int AlternateFS::Statvfs(const char* path, struct statvfs* record) {
  uint64_t nameMax = 0;
  int step = PrepareVfsAnswer(*this, path, record, real_statvfs, &nameMax);
  if (step <= 0) return step;
  FillRecord(record, {kStatvfsBlocks, kStatvfsBlocks, kStatvfsFiles, kStatvfsFiles, nameMax});
  return 0;
}
