#include "interpose/bodies/descriptors/OpenBodies.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/PrivateRange.h"
#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/CallBoundary.h"
#include "interpose/bodies/PointerArgs.h"
#include "interpose/context/mmap/CloudMmap.h"
#include "interpose/context/streams/StreamMode.h"
#include "libc/PointerProbe.h"
#include "libc/ProcessId.h"
#include "libc/RealFunctions.h"

namespace tavo {
namespace {

// __tavo_ctl 0x4000: the path occupies the first 128 bytes of the request,
// the lock flag (int32) follows.
constexpr size_t kLockPathBytes = 128;

// Local failures that end an open (shared with fopen): the path exists
// locally, or the process is out of descriptors; the context has nothing
// to add.
bool FinalLocalError(int e) { return IsFinalLocalOpenError(e); }

// Context errors that mean more than "not found there either": a name
// the store cannot take (EILSEQ); a store that failed to answer (EIO),
// which says nothing about whether the name is there; and ENOSYS and EIO
// for a cloud whose file system is not built or could not be loaded,
// which every other call on it reports too.
bool TellingContextError(int e) {
  return e == EPERM || e == EACCES || e == EEXIST || e == ENOTDIR || e == EISDIR || e == EINVAL ||
         e == ENAMETOOLONG || e == ELOOP || e == EILSEQ || e == ENOSYS || e == EIO;
}

bool Writes(int flags) {
  int access = flags & O_ACCMODE;
  return (access == O_WRONLY || access == O_RDWR) && !(flags & O_PATH);
}

// The shared steps of open, open64, creat and their checked forms, for a
// serving context and a path.
int OpenSteps(AlternateFS* c, RealOpenFn real, const char* path, int flags, mode_t mode,
              bool alwaysAskLocalWrites) try {
  if (!ProbeString(path, kPathProbeLimit)) return FailWith(EFAULT);
  TranslatedPathHolder tp(c->TranslatePath(path, 1));
  bool routeAll = c->RouteAllPaths();
  bool contextFirst = routeAll || tp.get().RoutedAtOnce();
  if ((!contextFirst || alwaysAskLocalWrites) && Writes(flags) && c->InterceptLocalWrites(path)) {
    contextFirst = true;
  }
  int localError = 0;
  if (!contextFirst) {
    int fd = real(tp.get().path, flags, mode);
    if (fd >= 0) {
      c->ForgetRedirectedFd(fd);
      return fd;
    }
    localError = errno;
    if (FinalLocalError(localError)) return -1;
  }
  std::shared_ptr<HandleClientFile> h =
      c->wrap_open(routeAll ? path : tp.get().path, flags, mode, false);
  if (h) return h->fd();
  if (!contextFirst && !TellingContextError(errno)) errno = localError;
  return -1;
} TAVO_CALL_BOUNDARY(-1)

// True when dirfd's handle is a placeholder handle other than the root.
bool HandleIsActiveFake(AlternateFS* c, const std::shared_ptr<HandleClientFile>& h) {
  if (!h || c->IsCloudRootPath(h->name())) return false;
  auto* poss = dynamic_cast<PossFakingHandleClientFile*>(h.get());
  return poss && poss->isFaking();
}

// openat and openat64 differ in which local failures are final and when
// the local-writes question is asked.
int OpenatSteps(AlternateFS* c, int dirfd, const char* path, int flags, mode_t mode,
                bool is64) try {
  std::shared_ptr<HandleClientFile> dirHandle;
  TranslatedPathHolder tp(c->TranslateAtPath(dirfd, path, &dirHandle, nullptr));
  const TranslatedPath& t = tp.get();
  // A directory descriptor of ours never goes to the C library.
  if (!dirHandle && dirfd != kAtFdCwd) dirHandle = c->FindHandle(dirfd);
  if (!dirHandle && !(t.flags & kTpOwned) && !t.RoutedAtOnce()) {
    bool asks = (flags & (O_CREAT | O_TRUNC)) || (!is64 && Writes(flags));
    if (!(asks && c->InterceptLocalWrites(t.path))) {
      int fd = real_openat(dirfd, t.path, flags, mode);
      if (fd != -1) return fd;
      if (is64 && FinalLocalError(errno)) return -1;
    }
  }
  std::shared_ptr<HandleClientFile> resolvedDir;
  std::string full = t.path && t.path[0] == '/' ? std::string(t.path)
                                                : c->ResolveAtPath(dirfd, t.path, &resolvedDir);
  if (full.empty()) return -1;
  std::shared_ptr<HandleClientFile> h =
      c->wrap_open(full.c_str(), flags, mode, HandleIsActiveFake(c, dirHandle));
  return h ? h->fd() : -1;
} TAVO_CALL_BOUNDARY(-1)

std::atomic<pid_t (*)(int)> g_lockPidSource{nullptr};

}  // namespace

int OpenBody(AlternateFS* c, RealOpenFn real, const char* path, int flags, mode_t mode) {
  if (PrivateOpensScope::Active()) return MoveToPrivateRange(real(path, flags, mode));
  c = Serving(c);
  if (!path || !c) return real(path, flags, mode);
  return OpenSteps(c, real, path, flags, mode, false);
}

int Creat64Body(AlternateFS* c, const char* path, mode_t mode) {
  c = Serving(c);
  if (!path || !c) return real_creat64(path, mode);
  RealOpenFn real = [](const char* p, int, mode_t m) { return real_creat64(p, m); };
  return OpenSteps(c, real, path, O_WRONLY | O_CREAT | O_TRUNC, mode, true);
}

int OpenatBody(AlternateFS* c, int dirfd, const char* path, int flags, mode_t mode) {
  c = Serving(c);
  if (!path || !c) return real_openat(dirfd, path, flags, mode);
  if (!ProbeString(path, kPathProbeLimit)) return FailWith(EFAULT);
  return OpenatSteps(c, dirfd, path, flags, mode, false);
}

int Openat64Body(AlternateFS* c, int dirfd, const char* path, int flags, mode_t mode) {
  c = Serving(c);
  if (!c) return real_openat64(dirfd, path, flags, mode);
  if (!ProbeString(path, kPathProbeLimit)) return FailWith(EFAULT);
  return OpenatSteps(c, dirfd, path, flags, mode, true);
}

namespace {

// close for a serving context. The close of a descriptor without a handle
// ends under the descriptor's slot lock (CloseUnderFdSlot).
int CloseSteps(AlternateFS* c, int fd) try {
  // A number with no table entry has no handle to close nor a mapping's
  // write-back failure to report (CloseHandle would answer false).
  if (c->HoldsNoHandle(fd)) return c->CloseUnderFdSlot(fd);
  int error = 0;
  if (CloudMapsActive()) {
    // A mapping of the file that lost its write-back in munmap fails the
    // next close (or fsync) of the file, as the kernel reports a lost page.
    std::string mappedName;
    if (auto h = c->FindHandle(fd)) mappedName = h->name();
    if (c->CloseHandle(fd, AlternateFS::kCloseDescriptor, &error)) {
      if (!error && !mappedName.empty() && TakeWriteBackFailure(mappedName)) error = EIO;
      return error ? FailWith(error) : 0;
    }
  } else if (c->CloseHandle(fd, AlternateFS::kCloseDescriptor, &error)) {
    return error ? FailWith(error) : 0;
  }
  return c->CloseUnderFdSlot(fd);
} TAVO_CALL_BOUNDARY(-1)

}  // namespace

int CloseBody(AlternateFS* c, int fd) {
  // A number of the library's own, closed by the program (a daemon's loop
  // of close over every number), answers as a number not open would: it
  // stays open for the library, never to go to the program's next open
  // while the library still writes through it. The library's own closes
  // that come this way (its database engine's, under a PrivateOpensScope)
  // close it.
  if (fd >= kPrivateFdFloor && IsRecordedPrivateFd(fd)) {
    if (PrivateOpensScope::Active()) return ClosePrivateFd(fd);
    return FailWith(EBADF);
  }
  c = Serving(c);
  if (!c) return real_close(fd);
  return CloseSteps(c, fd);
}

int ControlBody(AlternateFS* c, int command, void* argument) {
  switch (command) {
    case 0x4000: {
      c = Serving(c);
      // The request must be readable and its path end within its 128
      // bytes: nothing beyond the record is read.
      if (!c || !ProbeReadableRange(argument, kLockPathBytes + sizeof(int32_t))) return -1;
      const char* path = static_cast<const char*>(argument);
      if (!memchr(path, '\0', kLockPathBytes)) return -1;
      int32_t lock;
      memcpy(&lock, path + kLockPathBytes, sizeof lock);
      return c->ControlPathLock(path, lock);
    }
    case 0x8000: {
      pid_t (*none)(int) = nullptr;
      (void)g_lockPidSource.compare_exchange_strong(none,
                                                    reinterpret_cast<pid_t (*)(int)>(argument));
      return 0;
    }
    default:
      return -1;
  }
}

pid_t ControlLockPid() {
  pid_t (*source)(int) = g_lockPidSource.load();
  return source ? source(0) : real::CurrentProcessId();
}

}  // namespace tavo
