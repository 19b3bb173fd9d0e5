#include "interpose/ptrace/DefaultHandlers.h"

#include <stdio.h>
#include <sys/syscall.h>

#include <memory>
#include <string>
#include <vector>

#include "common/EnvMap.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/context/directories/VirtualCwd.h"
#include "interpose/ptrace/MountFolder.h"
#include "interpose/ptrace/PTraceDispatcher.h"
#include "interpose/ptrace/PathHandlers.h"
#include "interpose/ptrace/ProcessEventHandlers.h"
#include "interpose/ptrace/wait/SharedWaiter.h"

namespace {

constexpr int kTagDefault = 2703;
constexpr int kDlangBit = 0x20;

// setpgid: the wait emulation's record of process groups follows.
class SysCallSetPGrp : public SysCallHandlerBase {
 public:
  bool OnSysCall(PTraceDispatcher::SysCallListIterator&) override {
    nsw::SharedWaiter::RefreshGroupingsOnSigcont(SIGCONT, nullptr, nullptr);
    return true;
  }
};

// fchdir: a descriptor opened through the mount already leads there; only
// a cloud working directory of this process cannot be passed on.
class SysCallWarn : public SysCallHandlerBase {
 public:
  bool OnSysCall(PTraceDispatcher::SysCallListIterator&) override {
    AlternateFS* context = GetAlternateFS();
    if (context && !context->Cwd()->cloudCwd.empty()) {
      fprintf(stderr, "Warning: chdir is not fully supported for static binaries! \n");
      fflush(stderr);
    }
    return true;
  }
};

// munmap and futex under the dlang bit: only so that the filter stops there.
class SysCallDummyHelper : public SysCallHandlerBase {
 public:
  bool OnSysCall(PTraceDispatcher::SysCallListIterator&) override { return true; }
};

// Which handler object serves a call. One object per (class, argument,
// link setting): once it has redirected a path, every call it serves goes
// through the mount.
enum class Kind {
  kDlang,      // munmap, futex: stop only
  kOpen,       // open(path 1, flags 2)
  kOpenAt,     // openat(dir 1, path 2, flags 3)
  kOpenAt2,    // openat2(dir 1, path 2, open_how 3)
  kFollow1,    // path 1, links followed
  kOwn1,       // path 1, the link itself
  kFollow2,    // path 2 (symlink's new name, inotify)
  kChdir,
  kFchdir,
  kRename,     // two paths
  kSetpgid,
  kAt,         // dir 1, path 2, links followed
  kAtOwn,      // dir 1, path 2, the link itself
  kAtFlags3,   // statx: AT_SYMLINK_NOFOLLOW at argument 3
  kAtFlags4,   // newfstatat, utimensat, faccessat2, fchmodat2: at argument 4
  kAtFlags5,   // fchownat, execveat: at argument 5
  kSymlinkAt,  // target 1, dir 2, path 3
  kRenameAt,   // renameat, renameat2
  kLinkAt,
  kKinds
};

struct Row {
  int number;
  Kind kind;
};

constexpr int kFchmodat2 = 452;

// In registration order; the dlang rows first.
constexpr Row kRows[] = {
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
constexpr size_t kDlangRows = 2;

std::shared_ptr<SysCallHandlerBase> MakeHandler(Kind kind) {
  using Open = SysCallPrependOpen::Form;
  switch (kind) {
    case Kind::kDlang: return std::make_shared<SysCallDummyHelper>();
    case Kind::kOpen: return std::make_shared<SysCallPrependOpen>(Open::kOpen);
    case Kind::kOpenAt: return std::make_shared<SysCallPrependOpen>(Open::kOpenAt);
    case Kind::kOpenAt2: return std::make_shared<SysCallPrependOpen>(Open::kOpenAt2);
    case Kind::kFollow1: return std::make_shared<SysCallPrepend>(1, true);
    case Kind::kOwn1: return std::make_shared<SysCallPrepend>(1, false);
    case Kind::kFollow2: return std::make_shared<SysCallPrepend>(2, true);
    case Kind::kChdir: return std::make_shared<SysCallChdir>();
    case Kind::kFchdir: return std::make_shared<SysCallWarn>();
    case Kind::kRename: return std::make_shared<SysCallDoublePrepend>(1, false);
    case Kind::kSetpgid: return std::make_shared<SysCallSetPGrp>();
    case Kind::kAt: return std::make_shared<SysCallAtPrepend>(1, true);
    case Kind::kAtOwn: return std::make_shared<SysCallAtPrepend>(1, false);
    case Kind::kAtFlags3: return std::make_shared<SysCallAtPrepend>(1, true, 3);
    case Kind::kAtFlags4: return std::make_shared<SysCallAtPrepend>(1, true, 4);
    case Kind::kAtFlags5: return std::make_shared<SysCallAtPrepend>(1, true, 5);
    case Kind::kSymlinkAt: return std::make_shared<SysCallAtPrepend>(2, true);
    case Kind::kRenameAt: return std::make_shared<SysCallAtPrepend2>(1, false);
    case Kind::kLinkAt: return std::make_shared<SysCallAtHard2>(1, true);
    case Kind::kKinds: break;
  }
  return nullptr;
}

bool DlangSet() { return GetGlobalOptions().primary.traceStatic & kDlangBit; }

}  // namespace

void RegisterSysCallHandlers(PTraceDispatcher* dispatcher) {
  std::shared_ptr<SysCallHandlerBase> objects[static_cast<size_t>(Kind::kKinds)];
  const bool dlang = DlangSet();
  for (const Row& row : kRows) {
    if (row.kind == Kind::kDlang && !dlang) continue;
    auto& handler = objects[static_cast<size_t>(row.kind)];
    if (!handler) handler = MakeHandler(row.kind);
    (void)dispatcher->RegisterSysCall(PTraceDispatcher::kRootPid, row.number, handler);
  }
}

std::vector<int> DefaultSysCallNumbers(bool dlang) {
  std::vector<int> numbers;
  for (size_t i = dlang ? 0 : kDlangRows; i < sizeof kRows / sizeof kRows[0]; ++i)
    numbers.push_back(kRows[i].number);
  return numbers;
}

void RegisterDefaultHandlers(PTraceDispatcher* dispatcher) {
  const auto& options = GetGlobalOptions();
  SetMountAt(MountFolderText(options.primary.staticPath, GetEnv("TMPDIR")), kTagDefault);
  RegisterSysCallHandlers(dispatcher);
  RegisterForkKillHandlers(dispatcher);
}
