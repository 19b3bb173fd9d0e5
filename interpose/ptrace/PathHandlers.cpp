#include "interpose/ptrace/PathHandlers.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>

#include <map>
#include <utility>

#include "common/CloudLog.h"
#include "common/GlobalOptions.h"
#include "interpose/ptrace/FuseMount.h"
#include "interpose/ptrace/MountFolder.h"
#include "interpose/ptrace/PathRedirect.h"
#include "interpose/ptrace/ProgramKind.h"
#include "libc/RealFunctions.h"

namespace {

constexpr int kAtCwd = -100;
constexpr uint64_t kRedZone = 128;
// A goroutine's stack has about 900 bytes below its pointer at a system
// call; a string further down would overwrite the next stack.
constexpr uint64_t kGoScratchLimit = 768;
constexpr uint64_t kNoFollowAt = 0x100;  // AT_SYMLINK_NOFOLLOW

// Whether the tracee runs a Go program, kept per pid and program.
bool IsGoTracee(int pid) {
  static std::map<int, std::pair<std::string, bool>> known;  // tracer thread only
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  char target[4096];
  ssize_t n = real_readlink(exe.c_str(), target, sizeof target - 1);
  std::string program = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  auto& entry = known[pid];
  if (entry.first != program || program.empty()) entry = {program, IsGoProgram(exe.c_str())};
  return entry.second;
}

// Writes text below the stack pointer and points reg at it; false, the
// register untouched, when it could not be written.
bool Store(PTraceDispatcher::SysCallListIterator& stop, const std::string& text, int reg) {
  const uint64_t address = stop.AllocScratch(text.size() + 1);
  if (address == 0) return false;
  const uint64_t below = stop.GetArg(10) - kRedZone - address;
  if (below > kGoScratchLimit && IsGoTracee(stop.pid)) {
    CloudLogPrintf(5, "traced Go program %d: path of %zu bytes not rewritten (stack room)",
                   stop.pid, text.size());
    return false;
  }
  if (!stop.WriteMemory(address, text.c_str(), text.size() + 1)) return false;
  stop.SetArg(reg, address);
  return true;
}

int FdArg(PTraceDispatcher::SysCallListIterator& stop, int reg) {
  return static_cast<int>(static_cast<uint32_t>(stop.GetArg(reg)));
}

// The open kind of NeedsMount and the leave-last switch of open flags.
int OpenKind(uint64_t flags) {
  if (flags & O_DIRECTORY) return kRedirectOpenDirectory;
  if (flags & (O_CREAT | O_TRUNC)) return kRedirectCreate;
  return kRedirectPlain;
}

// A cloud location in its scheme form ("s3://b/k"): never relative.
bool IsLocationUri(const std::string& path) {
  const size_t scheme = path.find("://");
  return scheme != std::string::npos && scheme > 0 && path.find('/') == scheme + 1;
}

bool OpenNoFollow(uint64_t flags) {
  return (flags & O_NOFOLLOW) || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
}

}  // namespace

SysCallPrependHelper::SysCallPrependHelper(const std::string& mountFolder) {
  if (!mountFolder.empty()) SetMountAt(mountFolder, 432);
}

bool SysCallPrependHelper::Needs(PTraceDispatcher::SysCallListIterator& stop,
                                 const std::string& path, int kind, int dirfd) {
  return !path.empty() && NeedsMount(mountRef_, path, stop, kind, dirfd);
}

std::string SysCallPrependHelper::Joined(PTraceDispatcher::SysCallListIterator& stop,
                                         const std::string& path, int dirfd) {
  if (path.empty() || path[0] == '/' || IsLocationUri(path)) return path;
  // The tracer's own directory is not the program's: the program may
  // have changed its own, or started elsewhere.
  std::string base = dirfd == kAtCwd ? TraceeCwd(stop.pid) : FdPathInside(stop, dirfd);
  if (base.empty()) return {};
  return base + (base.back() == '/' ? "" : "/") + path;
}

bool SysCallPrependHelper::Finish(PTraceDispatcher::SysCallListIterator& stop,
                                  const std::string& path, bool noFollow, int reg, bool prefix,
                                  const std::string& original, bool storeSame) {
  // "/proc/self/exe" or "/dev/stdin" resolved here would name the
  // tracer's own program or descriptor: such names stay as written.
  if (path.empty() || path.compare(0, 5, "/dev/") == 0 || path.compare(0, 6, "/proc/") == 0)
    return false;
  std::string result = CanonicalPath(path, noFollow);
  if (result.empty() || result[0] != '/') return false;
  if (prefix) result = PrependMount(result);
  if (!storeSame && result == original) return false;
  return Store(stop, result, reg);
}

bool SysCallPrepend::Rewrite(PTraceDispatcher::SysCallListIterator& stop) {
  const std::string path = stop.ReadString(stop.GetArg(argIndex_));
  const std::string full = Joined(stop, path, kAtCwd);
  if (full.empty() || !Needs(stop, full, kRedirectPlain, kAtCwd)) return false;
  return Finish(stop, full, !followsLinks_, argIndex_, true, path, false);
}

bool SysCallPrepend::OnSysCall(PTraceDispatcher::SysCallListIterator& stop) {
  (void)Rewrite(stop);
  return true;
}

bool SysCallChdir::OnSysCall(PTraceDispatcher::SysCallListIterator& stop) {
  if (Rewrite(stop)) return true;
  const std::string path = stop.ReadString(stop.GetArg(1));
  const std::string root = "/" + GetCloudRootName() + "/";
  const std::string full = Joined(stop, path, kAtCwd);
  if (path.find("://") != std::string::npos || full.compare(0, root.size(), root) == 0) {
    fprintf(stderr, "Warning: chdir is not fully supported for static binaries! \n");
    fflush(stderr);
  }
  return true;
}

bool SysCallPrependOpen::OnSysCall(PTraceDispatcher::SysCallListIterator& stop) {
  uint64_t flags = 0;
  int pathReg = 2;
  int dirfd = kAtCwd;
  switch (form_) {
    case Form::kOpen:
      flags = stop.GetArg(2);
      pathReg = 1;
      break;
    case Form::kOpenAt:
      flags = stop.GetArg(3);
      dirfd = FdArg(stop, 1);
      break;
    case Form::kOpenAt2: {
      open_how how{};
      stop.ReadMemory(stop.GetArg(3), &how, sizeof how);
      flags = how.flags;
      dirfd = FdArg(stop, 1);
      break;
    }
  }
  const std::string path = stop.ReadString(stop.GetArg(pathReg));
  const std::string full = Joined(stop, path, dirfd);
  if (full.empty() || !Needs(stop, full, OpenKind(flags), dirfd)) return true;
  (void)Finish(stop, full, OpenNoFollow(flags), pathReg, true, path, form_ != Form::kOpen);
  return true;
}

bool SysCallDoublePrepend::OnSysCall(PTraceDispatcher::SysCallListIterator& stop) {
  const std::string first = Joined(stop, stop.ReadString(stop.GetArg(argIndex_)), kAtCwd);
  const std::string second = Joined(stop, stop.ReadString(stop.GetArg(argIndex_ + 1)), kAtCwd);
  if (!Needs(stop, first, kRedirectPlain, kAtCwd) && !Needs(stop, second, kRedirectPlain, kAtCwd))
    return true;
  (void)Finish(stop, first, !followsLinks_, argIndex_, true, {}, true);
  (void)Finish(stop, second, !followsLinks_, argIndex_ + 1, true, {}, true);
  return true;
}

bool SysCallAtPrepend::OnSysCall(PTraceDispatcher::SysCallListIterator& stop) {
  const std::string path = stop.ReadString(stop.GetArg(argIndex_ + 1));
  const int dirfd = FdArg(stop, argIndex_);
  const std::string full = Joined(stop, path, dirfd);
  if (full.empty() || !Needs(stop, full, kRedirectPlain, dirfd)) return true;
  const bool noFollow =
      flagsIndex_ ? (stop.GetArg(flagsIndex_) & kNoFollowAt) != 0 : !followsLinks_;
  (void)Finish(stop, full, noFollow, argIndex_ + 1, true, {}, true);
  return true;
}

bool SysCallAtPrepend2::OnSysCall(PTraceDispatcher::SysCallListIterator& stop) {
  const std::string from = Joined(stop, stop.ReadString(stop.GetArg(argIndex_ + 1)),
                                  FdArg(stop, argIndex_));
  const std::string to = Joined(stop, stop.ReadString(stop.GetArg(argIndex_ + 3)),
                                FdArg(stop, argIndex_ + 2));
  // A name whose directory cannot be read stays as it was, and so does
  // its partner: the kernel then reports the descriptor.
  if (from.empty() || to.empty()) return true;
  if (!Needs(stop, from, kRedirectPlain, kAtCwd) && !Needs(stop, to, kRedirectPlain, kAtCwd))
    return true;
  (void)Finish(stop, from, !followsLinks_, argIndex_ + 1, true, {}, true);
  (void)Finish(stop, to, !followsLinks_, argIndex_ + 3, true, {}, true);
  return true;
}

bool SysCallAtHard2::OnSysCall(PTraceDispatcher::SysCallListIterator& stop) {
  if (!IsRedirectedPid(stop.pid)) return true;
  for (int reg : {argIndex_ + 1, argIndex_ + 3}) {
    const std::string full = Joined(stop, stop.ReadString(stop.GetArg(reg)), FdArg(stop, reg - 1));
    (void)Finish(stop, full, !followsLinks_, reg, false, {}, true);
  }
  return true;
}
