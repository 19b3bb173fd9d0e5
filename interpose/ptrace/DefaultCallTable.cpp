#include "interpose/ptrace/DefaultCallTable.h"

#include <sys/syscall.h>

namespace {

using Kind = CallKind;

constexpr int kFchmodat2 = 452;

// In registration order; the dlang rows first.
constexpr CallRow kRows[] = {
    {SYS_munmap, Kind::kDlang},        {SYS_futex, Kind::kDlang},
    {SYS_open, Kind::kOpen},           {SYS_stat, Kind::kFollow1},
    {SYS_lstat, Kind::kOwn1},          {SYS_access, Kind::kFollow1},
    {SYS_execve, Kind::kFollow1},      {SYS_truncate, Kind::kFollow1},
    {SYS_chdir, Kind::kChdir},         {SYS_fchdir, Kind::kFchdir},
    {SYS_rename, Kind::kRename},       {SYS_mkdir, Kind::kFollow1},
    {SYS_rmdir, Kind::kOwn1},          {SYS_creat, Kind::kFollow1},
    {SYS_unlink, Kind::kOwn1},         {SYS_symlink, Kind::kFollow2},
    {SYS_readlink, Kind::kOwn1},       {SYS_chmod, Kind::kFollow1},
    {SYS_chown, Kind::kFollow1},       {SYS_lchown, Kind::kOwn1},
    {SYS_setpgid, Kind::kSetpgid},     {SYS_utime, Kind::kFollow1},
    {SYS_mknod, Kind::kFollow1},       {SYS_statfs, Kind::kFollow1},
    {SYS_setxattr, Kind::kFollow1},    {SYS_lsetxattr, Kind::kOwn1},
    {SYS_getxattr, Kind::kFollow1},    {SYS_lgetxattr, Kind::kOwn1},
    {SYS_listxattr, Kind::kFollow1},   {SYS_llistxattr, Kind::kOwn1},
    {SYS_removexattr, Kind::kFollow1}, {SYS_lremovexattr, Kind::kOwn1},
    {SYS_utimes, Kind::kFollow1},      {SYS_inotify_add_watch, Kind::kFollow2},
    {SYS_openat, Kind::kOpenAt},       {SYS_mkdirat, Kind::kAt},
    {SYS_mknodat, Kind::kAt},          {SYS_fchownat, Kind::kAtFlags5},
    {SYS_futimesat, Kind::kAt},        {SYS_newfstatat, Kind::kAtFlags4},
    {SYS_unlinkat, Kind::kAtOwn},      {SYS_renameat, Kind::kRenameAt},
    {SYS_linkat, Kind::kLinkAt},       {SYS_symlinkat, Kind::kSymlinkAt},
    {SYS_readlinkat, Kind::kAtOwn},    {SYS_fchmodat, Kind::kAt},
    {SYS_faccessat, Kind::kAt},  // no flags argument: links are followed
    {SYS_utimensat, Kind::kAtFlags4},  {SYS_renameat2, Kind::kRenameAt},
    {SYS_execveat, Kind::kAtFlags5},   {SYS_statx, Kind::kAtFlags3},
    {SYS_openat2, Kind::kOpenAt2},     {SYS_faccessat2, Kind::kAtFlags4},
    {kFchmodat2, Kind::kAtFlags4},
};
// munmap and futex lead the table.
constexpr size_t kDlangRows = 2;

}  // namespace

std::span<const CallRow> DefaultCallRows(bool dlang) {
  std::span<const CallRow> all(kRows);
  return dlang ? all : all.subspan(kDlangRows);
}

std::vector<int> DefaultSysCallNumbers(bool dlang) {
  std::vector<int> numbers;
  for (const CallRow& row : DefaultCallRows(dlang)) numbers.push_back(row.number);
  return numbers;
}
