#include "launcher/SyscallSlots.h"

#include <alloca.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "common/CloudLog.h"
#include "interpose/bodies/attributes/AccessBodies.h"
#include "interpose/bodies/attributes/AttributeBodies.h"
#include "interpose/bodies/attributes/FileSystemQueryBodies.h"
#include "interpose/bodies/attributes/NamespaceBodies.h"
#include "interpose/bodies/attributes/OwnershipBodies.h"
#include "interpose/bodies/attributes/StatBodies.h"
#include "interpose/bodies/attributes/TimesBodies.h"
#include "interpose/bodies/descriptors/CopyBodies.h"
#include "interpose/bodies/descriptors/DescriptorControlBodies.h"
#include "interpose/bodies/descriptors/DescriptorIOBodies.h"
#include "interpose/bodies/descriptors/DupBodies.h"
#include "interpose/bodies/descriptors/MemoryMapBodies.h"
#include "interpose/bodies/descriptors/OpenBodies.h"
#include "interpose/bodies/directories/CwdBodies.h"
#include "interpose/bodies/directories/DirectoryBodies.h"
#include "interpose/bodies/process/ExecBodies.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exec/ExecEnvironment.h"
#include "launcher/Interception.h"
#include "launcher/MappedImages.h"
#include "launcher/SyscallTrap.h"
#include "launcher/TrapContext.h"
#include "libc/PointerProbe.h"
#include "libc/RealFunctions.h"

extern "C" [[noreturn]] void LauncherEnterProgramThread(const greg_t* registers, uint64_t fsBase,
                                                        const void* vectorState);
extern "C" long LauncherVforkClone(unsigned long flags, uintptr_t stackTop, void (*start)(void*),
                                   void* argument);

namespace {

using namespace tavo;

AlternateFS* Fs() { return GetAlternateFS(); }

// A body's answer in the kernel's form.
long Result(long value) { return value == -1 ? -errno : value; }

template <typename T>
T* Ptr(long value) {
  return reinterpret_cast<T*>(value);
}

std::atomic<unsigned char> g_exiting{0};

// The process that made the vfork child running now, while one runs.
std::atomic<long> g_vforkParent{0};

// Whether the caller is a vfork child, which shares the launcher's memory
// with its parent until it execs or ends.
bool InVforkChild() { return vforkInProgress.load() && g_vforkParent.load() != syscall(SYS_getpid); }

// Ends the calling thread as the kernel's thread exit would: its
// clear-child-tid word zeroed and one waiter woken.
[[noreturn]] void ExitGuestThread(TrapContextRecord& record, long status) {
  if (record.clearChildTid) {
    auto* word = reinterpret_cast<uint32_t*>(record.clearChildTid);
    __atomic_store_n(word, 0, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
  for (;;) syscall(SYS_exit, status);
}

// The thread running the process's exit work, whose own calls (from
// libraries the launcher loads at run time) are still served.
std::atomic<long> g_exitingThread{0};

// Every slot but the emulated exits: once the process is ending, any other
// thread that comes back ends itself.
void EndIfExiting(TrapCall& call) {
  if (g_exiting.load() && g_exitingThread.load() != syscall(SYS_gettid))
    ExitGuestThread(*call.record, 0);
}

#define TAVO_SLOT(name) long name(long a0, long a1, long a2, long a3, long a4, long a5, TrapCall& call)
#define TAVO_UNUSED (void)a0, (void)a1, (void)a2, (void)a3, (void)a4, (void)a5, (void)call
#define TAVO_BODY_SLOT(name, expression)   \
  TAVO_SLOT(name) {                        \
    TAVO_UNUSED;                           \
    EndIfExiting(call);                    \
    return Result(expression);             \
  }

// ---- files ----
TAVO_BODY_SLOT(ReadSlot, ReadBody(Fs(), int(a0), Ptr<void>(a1), size_t(a2)))
TAVO_BODY_SLOT(WriteSlot, WriteBody(Fs(), int(a0), Ptr<const void>(a1), size_t(a2)))
TAVO_BODY_SLOT(OpenSlot, Openat64Body(Fs(), AT_FDCWD, Ptr<const char>(a0), int(a1), mode_t(a2)))
TAVO_BODY_SLOT(StatSlot, Xstat64Body(Fs(), 1, Ptr<const char>(a0), Ptr<struct stat64>(a1)))
TAVO_BODY_SLOT(FstatSlot, Fxstat64Body(Fs(), 1, int(a0), Ptr<struct stat64>(a1)))
TAVO_BODY_SLOT(LstatSlot, Lxstat64Body(Fs(), 1, Ptr<const char>(a0), Ptr<struct stat64>(a1)))
TAVO_BODY_SLOT(LseekSlot, LseekBody(Fs(), int(a0), a1, int(a2)))
TAVO_BODY_SLOT(PreadSlot, PreadBody(Fs(), int(a0), Ptr<void>(a1), size_t(a2), a3))
TAVO_BODY_SLOT(PwriteSlot, PwriteBody(Fs(), int(a0), Ptr<const void>(a1), size_t(a2), a3))
TAVO_BODY_SLOT(ReadvSlot, ReadvBody(Fs(), int(a0), Ptr<const iovec>(a1), int(a2)))
TAVO_BODY_SLOT(WritevSlot, WritevBody(Fs(), int(a0), Ptr<const iovec>(a1), int(a2)))
// The offset's halves: the low one in the fourth argument, the high one
// in the fifth (zero or a copy of the high half).
TAVO_BODY_SLOT(PreadvSlot,
               PreadvBody(Fs(), int(a0), Ptr<const iovec>(a1), int(a2),
                          int64_t(uint64_t(a3) | (uint64_t(a4) << 32))))
TAVO_BODY_SLOT(PwritevSlot,
               PwritevBody(Fs(), int(a0), Ptr<const iovec>(a1), int(a2),
                           int64_t(uint64_t(a3) | (uint64_t(a4) << 32))))
TAVO_BODY_SLOT(AccessSlot, AccessBody(Fs(), Ptr<const char>(a0), int(a1)))
TAVO_BODY_SLOT(DupSlot, DupBody(Fs(), int(a0)))
TAVO_BODY_SLOT(Dup2Slot, Dup2Body(Fs(), int(a0), int(a1)))
TAVO_BODY_SLOT(Dup3Slot, Dup3Body(Fs(), int(a0), int(a1), int(a2)))
TAVO_BODY_SLOT(SendfileSlot,
               Sendfile64Body(Fs(), int(a0), int(a1), Ptr<off64_t>(a2), size_t(a3)))
TAVO_BODY_SLOT(FlockSlot, FlockBody(Fs(), int(a0), int(a1)))
TAVO_BODY_SLOT(FsyncSlot, FsyncBody(Fs(), int(a0), false))
TAVO_BODY_SLOT(FdatasyncSlot, FsyncBody(Fs(), int(a0), true))
TAVO_BODY_SLOT(TruncateSlot, TruncateBody(Fs(), Ptr<const char>(a0), a1))
TAVO_BODY_SLOT(FtruncateSlot, FtruncateBody(Fs(), int(a0), a1))
TAVO_BODY_SLOT(ChdirSlot, ChdirBody(Fs(), Ptr<const char>(a0)))
TAVO_BODY_SLOT(FchdirSlot, FchdirBody(Fs(), int(a0)))
TAVO_BODY_SLOT(RenameSlot, RenameBody(Fs(), Ptr<const char>(a0), Ptr<const char>(a1)))
TAVO_BODY_SLOT(MkdirSlot, MkdirBody(Fs(), Ptr<const char>(a0), mode_t(a1)))
TAVO_BODY_SLOT(RmdirSlot, RmdirBody(Fs(), Ptr<const char>(a0)))
TAVO_BODY_SLOT(CreatSlot, Creat64Body(Fs(), Ptr<const char>(a0), mode_t(a1)))
TAVO_BODY_SLOT(LinkSlot, LinkBody(Fs(), Ptr<const char>(a0), Ptr<const char>(a1)))
TAVO_BODY_SLOT(UnlinkSlot, UnlinkBody(Fs(), Ptr<const char>(a0)))
TAVO_BODY_SLOT(SymlinkSlot, SymlinkBody(Fs(), Ptr<const char>(a0), Ptr<const char>(a1)))
// "/proc/self/exe" names the program, not the launcher: programs that
// re-execute themselves find it there.
long ReadSelfExe(const char* path, char* buffer, long size) {
  const char* program = LauncherProgramPath();
  if (!program || !path || strcmp(path, "/proc/self/exe") != 0) return 0;
  if (size <= 0) return -EINVAL;
  size_t length = std::min(strlen(program), size_t(size));
  memcpy(buffer, program, length);
  return static_cast<long>(length);
}

TAVO_SLOT(ReadlinkSlot) {
  TAVO_UNUSED;
  EndIfExiting(call);
  if (long self = ReadSelfExe(Ptr<const char>(a0), Ptr<char>(a1), int32_t(a2))) return self;
  return Result(ReadlinkBody(Fs(), Ptr<const char>(a0), Ptr<char>(a1), size_t(int32_t(a2))));
}
TAVO_BODY_SLOT(ChmodSlot, ChmodBody(Fs(), Ptr<const char>(a0), mode_t(a1)))
TAVO_BODY_SLOT(FchmodSlot, FchmodBody(Fs(), int(a0), mode_t(a1)))
TAVO_BODY_SLOT(ChownSlot, ChownBody(Fs(), Ptr<const char>(a0), uid_t(a1), gid_t(a2)))
TAVO_BODY_SLOT(FchownSlot, FchownBody(Fs(), int(a0), uid_t(a1), gid_t(a2)))
TAVO_BODY_SLOT(LchownSlot, LchownBody(Fs(), Ptr<const char>(a0), uid_t(a1), gid_t(a2)))
TAVO_BODY_SLOT(FstatfsSlot, FstatfsBody(Fs(), int(a0), Ptr<struct statfs>(a1)))

// The kernel's fcntl behind the body: the program asked for the system
// call, not for the C library's adjustments of it.
int KernelFcntl(int fd, int cmd, long arg) {
  return static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
}
TAVO_BODY_SLOT(FcntlSlot, FcntlBody(Fs(), KernelFcntl, int(a0), int(a1), a2))

// ---- extended attributes ----
TAVO_BODY_SLOT(SetxattrSlot, SetxattrBody(Fs(), Ptr<const char>(a0), Ptr<const char>(a1),
                                          Ptr<const void>(a2), size_t(a3), int(a4)))
TAVO_BODY_SLOT(LsetxattrSlot, LsetxattrBody(Fs(), Ptr<const char>(a0), Ptr<const char>(a1),
                                            Ptr<const void>(a2), size_t(a3), int(a4)))
TAVO_BODY_SLOT(FsetxattrSlot, FsetxattrBody(Fs(), int(a0), Ptr<const char>(a1),
                                            Ptr<const void>(a2), size_t(a3), int(a4)))
TAVO_BODY_SLOT(GetxattrSlot, GetxattrBody(Fs(), Ptr<const char>(a0), Ptr<const char>(a1),
                                          Ptr<void>(a2), size_t(a3)))
TAVO_BODY_SLOT(LgetxattrSlot, LgetxattrBody(Fs(), Ptr<const char>(a0), Ptr<const char>(a1),
                                            Ptr<void>(a2), size_t(a3)))
TAVO_BODY_SLOT(FgetxattrSlot,
               FgetxattrBody(Fs(), int(a0), Ptr<const char>(a1), Ptr<void>(a2), size_t(a3)))
TAVO_BODY_SLOT(ListxattrSlot, ListxattrBody(Fs(), Ptr<const char>(a0), Ptr<char>(a1), size_t(a2)))
TAVO_BODY_SLOT(LlistxattrSlot,
               LlistxattrBody(Fs(), Ptr<const char>(a0), Ptr<char>(a1), size_t(a2)))
TAVO_BODY_SLOT(FlistxattrSlot, FlistxattrBody(Fs(), int(a0), Ptr<char>(a1), size_t(a2)))
TAVO_BODY_SLOT(RemovexattrSlot, RemovexattrBody(Fs(), Ptr<const char>(a0), Ptr<const char>(a1)))
TAVO_BODY_SLOT(LremovexattrSlot, LremovexattrBody(Fs(), Ptr<const char>(a0), Ptr<const char>(a1)))
TAVO_BODY_SLOT(FremovexattrSlot, FremovexattrBody(Fs(), int(a0), Ptr<const char>(a1)))

TAVO_BODY_SLOT(OpenatSlot, Openat64Body(Fs(), int(a0), Ptr<const char>(a1), int(a2), mode_t(a3)))
TAVO_BODY_SLOT(MkdiratSlot, MkdiratBody(Fs(), int(a0), Ptr<const char>(a1), mode_t(a2)))
TAVO_BODY_SLOT(FchownatSlot,
               FchownatBody(Fs(), int(a0), Ptr<const char>(a1), uid_t(a2), gid_t(a3), int(a4)))
TAVO_BODY_SLOT(FutimesatSlot, FutimesatBody(Fs(), int(a0), Ptr<const char>(a1),
                                            Ptr<const struct timeval>(a2)))
TAVO_BODY_SLOT(NewfstatatSlot, Fxstatat64Body(Fs(), 1, int(a0), Ptr<const char>(a1),
                                              Ptr<struct stat64>(a2), int(a3)))
TAVO_BODY_SLOT(UnlinkatSlot, UnlinkatBody(Fs(), int(a0), Ptr<const char>(a1), int(a2)))
TAVO_BODY_SLOT(RenameatSlot, RenameatBody(Fs(), int(a0), Ptr<const char>(a1), int(a2),
                                          Ptr<const char>(a3)))
TAVO_BODY_SLOT(LinkatSlot, LinkatBody(Fs(), int(a0), Ptr<const char>(a1), int(a2),
                                      Ptr<const char>(a3), int(a4)))
TAVO_BODY_SLOT(SymlinkatSlot,
               SymlinkatBody(Fs(), Ptr<const char>(a0), int(a1), Ptr<const char>(a2)))
TAVO_SLOT(ReadlinkatSlot) {
  TAVO_UNUSED;
  EndIfExiting(call);
  if (long self = ReadSelfExe(Ptr<const char>(a1), Ptr<char>(a2), int32_t(a3))) return self;
  return Result(
      ReadlinkatBody(Fs(), int(a0), Ptr<const char>(a1), Ptr<char>(a2), size_t(int32_t(a3))));
}
TAVO_BODY_SLOT(FchmodatSlot, FchmodatBody(Fs(), int(a0), Ptr<const char>(a1), mode_t(a2), 0))
TAVO_BODY_SLOT(FaccessatSlot, FaccessatBody(Fs(), int(a0), Ptr<const char>(a1), int(a2), 0))
TAVO_BODY_SLOT(UtimensatSlot, UtimensatBody(Fs(), int(a0), Ptr<const char>(a1),
                                            Ptr<const struct timespec>(a2), int(a3)))
TAVO_BODY_SLOT(SpliceSlot, SpliceBody(Fs(), int(a0), Ptr<off64_t>(a1), int(a2),
                                      Ptr<off64_t>(a3), size_t(a4), unsigned(a5)))
TAVO_BODY_SLOT(FallocateSlot, FallocateBody(Fs(), int(a0), int(a1), a2, a3))
TAVO_BODY_SLOT(Renameat2Slot, Renameat2Body(Fs(), int(a0), Ptr<const char>(a1), int(a2),
                                            Ptr<const char>(a3), unsigned(a4)))
TAVO_BODY_SLOT(CopyFileRangeSlot,
               CopyFileRangeBody(Fs(), int(a0), Ptr<off64_t>(a1), int(a2), Ptr<off64_t>(a3),
                                 size_t(a4), unsigned(a5)))
TAVO_BODY_SLOT(StatxSlot, StatxRouteBody(Fs(), int(a0), Ptr<const char>(a1), int(a2),
                                         unsigned(a3), Ptr<struct statx>(a4)))
TAVO_BODY_SLOT(ExecveSlot, ExecBody(Fs(), Ptr<const char>(a0), Ptr<char* const>(a1),
                                    Ptr<char* const>(a2)))
TAVO_BODY_SLOT(ExecveatSlot, ExecveatBody(Fs(), int(a0), Ptr<const char>(a1),
                                          Ptr<char* const>(a2), Ptr<char* const>(a3), int(a4)))

TAVO_SLOT(EnosysSlot) {
  TAVO_UNUSED;
  return -ENOSYS;
}

// ---- memory ----
void* RealMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return real_mmap(addr, length, prot, flags, fd, offset);
}

TAVO_SLOT(MmapSlot) {
  TAVO_UNUSED;
  EndIfExiting(call);
  const int prot = ProtectionToMap(int(a2), int(a3));
  void* address =
      CloudMmap(Fs(), RealMmap, Ptr<void>(a0), size_t(a1), prot, int(a3), int(a4), off_t(a5));
  if (address == MAP_FAILED) return -errno;
  NoteMappedImage(address, size_t(a1), int(a2), int(a3), int(a4), off_t(a5));
  return reinterpret_cast<long>(address);
}

TAVO_SLOT(MunmapSlot) {
  TAVO_UNUSED;
  EndIfExiting(call);
  ForgetUnmappedImageRange(uintptr_t(a0), size_t(a1));
  return Result(MunmapBody(Fs(), Ptr<void>(a0), size_t(a1)));
}

// ---- directories ----
// The stream the launcher reads a cloud directory descriptor through,
// with an entry that did not fit the caller's buffer kept for the next
// call.
struct DirectoryReader {
  DIR* stream = nullptr;
  bool hasPending = false;
  dirent64 pending{};
};
std::mutex g_directoriesLock;
std::unordered_map<int, DirectoryReader> g_directories;

// Returns the record length written, 0 at the end, or -errno.
template <bool kLongForm>
long ReadOneEntry(int fd, char* buffer, size_t count) {
  std::lock_guard<std::mutex> lock(g_directoriesLock);
  DirectoryReader& reader = g_directories[fd];
  if (!reader.stream) {
    reader.stream = FdopendirBody(Fs(), fd);
    if (!reader.stream) {
      g_directories.erase(fd);
      return -errno;
    }
  }
  if (!reader.hasPending) {
    errno = 0;
    dirent64* entry = Readdir64Body(Fs(), reader.stream);
    if (!entry) return errno ? -errno : 0;
    reader.pending = *entry;
    reader.hasPending = true;
  }
  const dirent64& entry = reader.pending;
  size_t nameLength = strlen(entry.d_name);
  if (kLongForm) {
    size_t length = (offsetof(dirent64, d_name) + nameLength + 1 + 7) & ~size_t{7};
    if (count < length) return -EINVAL;
    auto* out = reinterpret_cast<dirent64*>(buffer);
    memset(buffer, 0, length);
    out->d_ino = entry.d_ino;
    out->d_off = entry.d_off;
    out->d_reclen = static_cast<unsigned short>(length);
    out->d_type = entry.d_type;
    memcpy(out->d_name, entry.d_name, nameLength + 1);
    reader.hasPending = false;
    return static_cast<long>(length);
  }
  // linux_dirent: ino, off, reclen, the name from 18, a zero, the type in
  // the last byte.
  constexpr size_t kNameAt = 18;
  size_t length = (kNameAt + nameLength + 2 + 7) & ~size_t{7};
  if (count < length) return -EINVAL;
  memset(buffer, 0, length);
  uint64_t ino = entry.d_ino;
  int64_t off = entry.d_off;
  auto reclen = static_cast<unsigned short>(length);
  memcpy(buffer, &ino, 8);
  memcpy(buffer + 8, &off, 8);
  memcpy(buffer + 16, &reclen, 2);
  memcpy(buffer + kNameAt, entry.d_name, nameLength + 1);
  buffer[length - 1] = static_cast<char>(entry.d_type);
  reader.hasPending = false;
  return static_cast<long>(length);
}

template <bool kLongForm>
TAVO_SLOT(GetdentsSlot) {
  TAVO_UNUSED;
  EndIfExiting(call);
  int fd = int(a0);
  if (!Fs() || !Fs()->LookupHandle(fd))
    return Result(syscall(kLongForm ? SYS_getdents64 : SYS_getdents, a0, a1, a2));
  return ReadOneEntry<kLongForm>(fd, Ptr<char>(a1), size_t(a2));
}

TAVO_SLOT(CloseSlot) {
  TAVO_UNUSED;
  EndIfExiting(call);
  int fd = int(a0);
  {
    std::lock_guard<std::mutex> lock(g_directoriesLock);
    auto found = g_directories.find(fd);
    if (found != g_directories.end()) {
      DIR* stream = found->second.stream;
      g_directories.erase(found);
      // The stream owns the descriptor.
      return Result(ClosedirBody(Fs(), stream));
    }
  }
  SaveRecordsOfClosedImage(fd);
  return Result(CloseBody(Fs(), fd));
}

// The working directory of a cloud location "s3://bucket/dir" in path
// form "/s3:/bucket/dir", the same length.
TAVO_SLOT(GetcwdSlot) {
  TAVO_UNUSED;
  EndIfExiting(call);
  char* buffer = Ptr<char>(a0);
  if (!buffer) return -ERANGE;
  if (!GetcwdBody(Fs(), buffer, size_t(a1))) return -errno;
  size_t length = strlen(buffer);
  if (length >= 5 && memcmp(buffer + 2, "://", 3) == 0) {
    memmove(buffer + 1, buffer, 3);
    buffer[0] = '/';
  }
  return static_cast<long>(length + 1);
}

// ---- signals ----
constexpr size_t kKernelSigsetSize = 8;
constexpr int kSigsetWords = 1;

uint64_t& SavedMaskWord(TrapCall& call) {
  return *reinterpret_cast<uint64_t*>(&call.context->uc_sigmask);
}

constexpr int kSignalSlots = 65;

}  // namespace

// Read by the entry: the program's actions for the signals whose kernel
// action is the entry.
extern "C" {
[[gnu::used]] KernelSigaction LauncherProgramActions[kSignalSlots];
void LauncherProgramSignalEntry(int sig, siginfo_t* info, void* context);
}

namespace {

std::mutex& SigactionLock() {
  static std::mutex lock;
  return lock;
}

TAVO_SLOT(RtSigactionSlot) {
  TAVO_UNUSED;
  EndIfExiting(call);
  int sig = int(a0);
  if (size_t(a3) != kKernelSigsetSize) return -EINVAL;
  auto* newAction = Ptr<const KernelSigaction>(a1);
  auto* oldAction = Ptr<KernelSigaction>(a2);
  if (newAction && !ProbeReadableRange(newAction, sizeof *newAction)) return -EFAULT;
  if (oldAction && !ProbeWritableRange(oldAction, sizeof *oldAction)) return -EFAULT;
  std::lock_guard<std::mutex> lock(SigactionLock());
  // A copy: the program's own record may lie in read-only memory.
  KernelSigaction requested{};
  if (newAction) requested = *newAction;
  // A vfork child (resetting its actions before it execs) shares the
  // program's stored actions with its parent, whose signals still come
  // through them: its own go to the kernel alone, and the trap signals'
  // and SIGSEGV's stay the launcher's until the exec resets them.
  if (InVforkChild()) {
    if (sig == SIGILL || sig == SIGSYS || sig == SIGSEGV) {
      if (oldAction) *oldAction = KernelSigaction{};
      return 0;
    }
    if (sig < 1 || sig >= kSignalSlots) return -EINVAL;
    requested.mask &= ~kTrapSignalBits;
    KernelSigaction previous{};
    if (syscall(SYS_rt_sigaction, sig, newAction ? &requested : nullptr, &previous,
                kKernelSigsetSize) != 0)
      return -errno;
    if (previous.handler == reinterpret_cast<uint64_t>(LauncherProgramSignalEntry))
      previous = LauncherProgramActions[sig];
    if (oldAction) *oldAction = previous;
    return 0;
  }
  if (KernelSigaction* stored = ProgramTrapAction(sig)) {
    if (oldAction) *oldAction = *stored;
    if (newAction) *stored = requested;
    return 0;
  }
  if (sig == SIGSEGV) {
    struct sigaction action {}, previous {};
    if (newAction) {
      action.sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(requested.handler);
      action.sa_flags = static_cast<int>(requested.flags);
      memcpy(&action.sa_mask, &requested.mask, kKernelSigsetSize);
    }
    if (InterposedSigaction(Fs(), sig, newAction ? &action : nullptr,
                            oldAction ? &previous : nullptr) != 0)
      return -errno;
    if (oldAction) {
      oldAction->handler = reinterpret_cast<uint64_t>(previous.sa_sigaction);
      oldAction->flags = static_cast<uint64_t>(static_cast<unsigned>(previous.sa_flags));
      oldAction->restorer = 0;
      memcpy(&oldAction->mask, &previous.sa_mask, kKernelSigsetSize);
    }
    return 0;
  }
  if (sig < 1 || sig >= kSignalSlots) return -EINVAL;
  // A system call inside the program's handler must always trap.
  requested.mask &= ~kTrapSignalBits;
  // The program's handler runs behind the launcher's entry, which gives it
  // the program's thread pointer when the signal interrupts launcher code.
  KernelSigaction given = requested;
  bool behindEntry = newAction && requested.handler != reinterpret_cast<uint64_t>(SIG_DFL) &&
                     requested.handler != reinterpret_cast<uint64_t>(SIG_IGN);
  if (behindEntry) {
    given.handler = reinterpret_cast<uint64_t>(LauncherProgramSignalEntry);
    given.flags |= SA_SIGINFO;
  }
  KernelSigaction previous{};
  long result = syscall(SYS_rt_sigaction, sig, newAction ? &given : nullptr, &previous,
                        kKernelSigsetSize);
  if (result != 0) return -errno;
  KernelSigaction& program = LauncherProgramActions[sig];
  if (previous.handler == reinterpret_cast<uint64_t>(LauncherProgramSignalEntry)) previous = program;
  if (newAction) program = requested;
  if (oldAction) *oldAction = previous;
  return 0;
}

// The mask the program sees is the one the signal's return restores: the
// saved context's, never blocking SIGILL or SIGSYS.
TAVO_SLOT(RtSigprocmaskSlot) {
  TAVO_UNUSED;
  EndIfExiting(call);
  int how = int(a0);
  auto* newSet = Ptr<const uint64_t>(a1);
  auto* oldSet = Ptr<uint64_t>(a2);
  if (size_t(a3) != kKernelSigsetSize) return -EINVAL;
  if (newSet && !ProbeReadableRange(newSet, sizeof *newSet)) return -EFAULT;
  if (oldSet && !ProbeWritableRange(oldSet, sizeof *oldSet)) return -EFAULT;
  uint64_t& saved = SavedMaskWord(call);
  uint64_t previous = saved & ~kTrapSignalBits;
  if (newSet) {
    uint64_t set = *newSet & ~kTrapSignalBits;
    switch (how) {
      case SIG_BLOCK: saved |= set; break;
      case SIG_UNBLOCK: saved &= ~set; break;
      case SIG_SETMASK: saved = set; break;
      default: return -EINVAL;
    }
  }
  if (oldSet) *oldSet = previous;
  return 0;
}

// A program's own seccomp filter would judge the launcher's calls too:
// refused, and said once.
void WarnSeccompRefused() {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true))
    CloudLogPrintf(LOG_WARNING,
                   "the program's own seccomp filter was refused: under tavo-static it would "
                   "judge the launcher's system calls");
}

TAVO_SLOT(SeccompSlot) {
  TAVO_UNUSED;
  WarnSeccompRefused();
  return -ENOSYS;
}

TAVO_SLOT(PrctlSlot) {
  TAVO_UNUSED;
  EndIfExiting(call);
  if (a0 == PR_SET_SECCOMP) {
    WarnSeccompRefused();
    return -EINVAL;
  }
  return Result(syscall(SYS_prctl, a0, a1, a2, a3, a4));
}

// ---- program break ----
constexpr uintptr_t kBreakStart = 0x700000000000;
constexpr size_t kPage = 0x1000;

TAVO_SLOT(BrkSlot) {
  TAVO_UNUSED;
  EndIfExiting(call);
  static std::mutex lock;
  static uintptr_t start = 0, current = 0;
  static size_t mapped = 0;
  std::lock_guard<std::mutex> guard(lock);
  if (mapped == 0 && start == 0) {
    void* area = mmap(reinterpret_cast<void*>(kBreakStart), kPage,
                      PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    start = current = reinterpret_cast<uintptr_t>(area);
    if (area != MAP_FAILED) mapped = kPage;
  }
  uintptr_t wanted = uintptr_t(a0);
  if (wanted == 0 || mapped == 0 || wanted < start) return static_cast<long>(current);
  size_t size = ((wanted + kPage - 1) & ~(kPage - 1)) - start;
  if (size == 0) size = kPage;
  if (size != mapped) {
    void* moved = mremap(reinterpret_cast<void*>(start), mapped, size, 0);
    if (moved == MAP_FAILED) return static_cast<long>(current);
    mapped = size;
  }
  // A shrunk break gives back zeroed bytes when it grows again.
  if (wanted < current) memset(reinterpret_cast<void*>(wanted), 0, start + mapped - wanted);
  current = wanted;
  return static_cast<long>(current);
}

// ---- threads and processes ----
TAVO_SLOT(SetTidAddressSlot) {
  TAVO_UNUSED;
  EndIfExiting(call);
  call.record->clearChildTid = static_cast<uint64_t>(a0);
  return syscall(SYS_gettid);
}

TAVO_SLOT(ExitSlot) {
  TAVO_UNUSED;
  ExitGuestThread(*call.record, a0);
}

TAVO_SLOT(ExitGroupSlot) {
  TAVO_UNUSED;
  // A vfork child ends alone: the files and threads of the memory it
  // shares are its parent's.
  if (InVforkChild()) for (;;) syscall(SYS_exit_group, a0);
  unsigned char expected = 0;
  long self = syscall(SYS_gettid);
  if (g_exiting.compare_exchange_strong(expected, 1)) {
    g_exitingThread.store(self);
    // Every open handle closed (its writes uploaded) before the process
    // ends.
    RunAlternateFSExitStep();
    for (;;) syscall(SYS_exit_group, a0);
  }
  if (g_exitingThread.load() == self) for (;;) syscall(SYS_exit_group, a0);
  ExitGuestThread(*call.record, 0);
}

// A new process: the child is a copy, so it returns from the same trap
// with 0. A stack given to clone becomes the child's.
long ForkFromTrap(unsigned long flags, long stack, long parentTid, long childTid, TrapCall& call) {
  pid_t pid = fork();
  if (pid < 0) return -errno;
  if (pid > 0) {
    if ((flags & CLONE_PARENT_SETTID) && parentTid) *Ptr<pid_t>(parentTid) = pid;
    return pid;
  }
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  // The child's copy of the parent's record is its own now; the kernel
  // gives a new process no user dispatch.
  call.record->ownerTid = static_cast<uint64_t>(tid);
  EnableUserDispatchOnThread();
  if ((flags & CLONE_CHILD_SETTID) && childTid) *Ptr<pid_t>(childTid) = tid;
  call.record->clearChildTid = (flags & CLONE_CHILD_CLEARTID) ? static_cast<uint64_t>(childTid) : 0;
  if (stack) call.context->uc_mcontext.gregs[REG_RSP] = stack;
  return 0;
}

// What a launcher thread needs to become the program's new thread.
struct ThreadStart {
  greg_t registers[NGREG];
  unsigned long flags;
  long parentTid;
  long childTid;
  uint64_t fsBase;
  uint64_t mask;
  const void* vectorState;  // the creator's, until started is posted
  sem_t started;
  pid_t tid = 0;
};

constexpr size_t kProgramThreadStack = 40u << 20;

void* StartProgramThread(void* argument) {
  auto* start = static_cast<ThreadStart*>(argument);
  TrapContextRecord* record = InstallThreadRecord();
  char here = 0;
  SetTrapStack(*record, reinterpret_cast<uintptr_t>(&here) - 4096);
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  if ((start->flags & CLONE_PARENT_SETTID) && start->parentTid)
    *Ptr<pid_t>(start->parentTid) = tid;
  if ((start->flags & CLONE_CHILD_SETTID) && start->childTid) *Ptr<pid_t>(start->childTid) = tid;
  record->clearChildTid =
      (start->flags & CLONE_CHILD_CLEARTID) ? static_cast<uint64_t>(start->childTid) : 0;
  record->programFsBase = start->fsBase;
  // The creator's mask, as the kernel's clone would leave it.
  uint64_t mask = start->mask & ~kTrapSignalBits;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, kKernelSigsetSize);
  EnableUserDispatchOnThread();
  greg_t registers[NGREG];
  memcpy(registers, start->registers, sizeof registers);
  uint64_t fsBase = start->fsBase;
  // The creator's vector state, which a kernel clone would have given the
  // thread: a copy on this stack, which the thread leaves for the
  // program's stack once the state is back.
  const size_t stateSize = SavedVectorStateSize(start->vectorState);
  unsigned char* state = nullptr;
  if (stateSize) {
    state = reinterpret_cast<unsigned char*>(
        (reinterpret_cast<uintptr_t>(alloca(stateSize + 64)) + 63) & ~uintptr_t{63});
    memcpy(state, start->vectorState, stateSize);
  }
  start->tid = tid;
  sem_post(&start->started);  // start belongs to the creator from here on
  LauncherEnterProgramThread(registers, fsBase, state);
}

// A new thread of the program is a launcher thread with its own record,
// trap stack and thread pointer; the kernel never sees the program's
// SETTID and CLEARTID flags.
long CloneThreadFromTrap(unsigned long flags, long stack, long parentTid, long childTid, long tls,
                         TrapCall& call) {
  ThreadStart start{};
  memcpy(start.registers, call.context->uc_mcontext.gregs, sizeof start.registers);
  if (stack) start.registers[REG_RSP] = stack;
  start.flags = flags;
  start.parentTid = parentTid;
  start.childTid = childTid;
  start.fsBase = (flags & CLONE_SETTLS) ? static_cast<uint64_t>(tls) : call.record->programFsBase;
  start.mask = SavedMaskWord(call);
  start.vectorState = call.context->uc_mcontext.fpregs;
  sem_init(&start.started, 0, 0);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kProgramThreadStack);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int failed = pthread_create(&thread, &attributes, StartProgramThread, &start);
  pthread_attr_destroy(&attributes);
  if (failed) return -failed;
  while (sem_wait(&start.started) != 0) {
  }
  sem_destroy(&start.started);
  return start.tid;
}

// What a vfork child needs to become the program's child: the parent's
// registers from the call, on the given stack.
struct VforkStart {
  greg_t registers[NGREG];
  unsigned long flags;
  long childTid;
  uint64_t fsBase;
  uint64_t mask;
  uintptr_t trapStackTop;
  TrapContextRecord* record;
  const void* vectorState;  // in the suspended parent's trap frame
};

// The child, on its own scratch stack in the memory it shares with the
// suspended parent thread (whose launcher thread pointer it still has):
// its own record and trap stack, then the program's code at the call's
// continuation with rax 0 and the parent's vector state at the call.
[[noreturn]] void StartVforkChild(void* argument) {
  auto* start = static_cast<VforkStart*>(argument);
  TrapContextRecord* record = InstallThreadRecord(start->record);
  SetTrapStack(*record, start->trapStackTop);
  record->programFsBase = start->fsBase;
  if ((start->flags & CLONE_CHILD_SETTID) && start->childTid)
    *Ptr<pid_t>(start->childTid) = static_cast<pid_t>(syscall(SYS_gettid));
  if (AlternateFS* context = Fs()) context->VforkPushParentPid();
  uint64_t mask = start->mask & ~kTrapSignalBits;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, kKernelSigsetSize);
  EnableUserDispatchOnThread();
  LauncherEnterProgramThread(start->registers, start->fsBase, start->vectorState);
}

// A real vfork: the child shares the program's memory, and the calling
// thread waits until it execs or ends, so what the child writes (the
// error of a failed exec, which posix_spawn reads back) reaches the
// parent. The child's traps run on a trap stack of its own, never on the
// parent's, which holds the frame the parent returns through. The
// context's vfork steps are preload's: the child's exec leaves the
// parent's files alone, and its table changes are undone after.
long VforkFromTrap(unsigned long flags, long stack, long parentTid, long childTid, long tls,
                   TrapCall& call) {
  constexpr size_t kTrapStackBytes = kMaxNestedTraps * kTrapStackLevel;
  constexpr size_t kScratchBytes = 1u << 20;
  constexpr size_t kAreaBytes = kTrapStackBytes + kScratchBytes;
  void* area = mmap(nullptr, kAreaBytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (area == MAP_FAILED) return -ENOMEM;
  const auto base = reinterpret_cast<uintptr_t>(area);
  TrapContextRecord childRecord;  // the child's until it execs or ends
  VforkStart start{};
  memcpy(start.registers, call.context->uc_mcontext.gregs, sizeof start.registers);
  if (stack) start.registers[REG_RSP] = stack;
  start.flags = flags;
  start.childTid = childTid;
  start.fsBase = (flags & CLONE_SETTLS) ? static_cast<uint64_t>(tls) : call.record->programFsBase;
  start.mask = SavedMaskWord(call);
  start.trapStackTop = base + kTrapStackBytes;
  start.record = &childRecord;
  start.vectorState = call.context->uc_mcontext.fpregs;

  AlternateFS* context = Fs();
  if (context) context->VforkBegin();
  g_vforkParent.store(syscall(SYS_getpid));
  savedExecEnvironment = CopyEnviron();
  vforkInProgress.store(true);
  // The kernel never sees the thread-pointer and thread-ID flags: the
  // child's start does their work.
  const unsigned long kernelFlags =
      flags & ~static_cast<unsigned long>(CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_SETTID |
                                          CLONE_CHILD_CLEARTID);
  const uintptr_t scratchTop = (base + kAreaBytes - 64) & ~uintptr_t{15};
  long pid = LauncherVforkClone(kernelFlags, scratchTop, StartVforkChild, &start);
  vforkInProgress.store(false);
  FreeEnvironCopy(savedExecEnvironment);
  savedExecEnvironment = nullptr;
  if (context) context->VforkEnd();
  munmap(area, kAreaBytes);
  if (pid > 0 && (flags & CLONE_PARENT_SETTID) && parentTid) *Ptr<pid_t>(parentTid) = pid_t(pid);
  return pid;
}

// Classified by bits: without CLONE_VM a new process; CLONE_VM with
// CLONE_VFORK and without CLONE_THREAD a vfork; everything else a thread.
TAVO_SLOT(CloneSlot) {
  TAVO_UNUSED;
  EndIfExiting(call);
  auto flags = static_cast<unsigned long>(a0);
  if (!(flags & CLONE_VM)) return ForkFromTrap(flags, a1, a2, a3, call);
  if ((flags & CLONE_VFORK) && !(flags & CLONE_THREAD))
    return VforkFromTrap(flags, a1, a2, a3, a4, call);
  return CloneThreadFromTrap(flags, a1, a2, a3, a4, call);
}

TAVO_SLOT(VforkSlot) {
  TAVO_UNUSED;
  EndIfExiting(call);
  return VforkFromTrap(CLONE_VM | CLONE_VFORK | SIGCHLD, 0, 0, 0, 0, call);
}

TAVO_SLOT(ForkSlot) {
  TAVO_UNUSED;
  EndIfExiting(call);
  return ForkFromTrap(SIGCHLD, 0, 0, 0, call);
}

// ---- the table ----
struct SlotEntry {
  long number;
  SyscallSlot slot;
};

constexpr SlotEntry kSlots[] = {
    {0, ReadSlot},             {1, WriteSlot},            {2, OpenSlot},
    {3, CloseSlot},            {4, StatSlot},             {5, FstatSlot},
    {6, LstatSlot},            {8, LseekSlot},            {9, MmapSlot},
    {11, MunmapSlot},          {12, BrkSlot},             {13, RtSigactionSlot},
    {14, RtSigprocmaskSlot},   {17, PreadSlot},           {18, PwriteSlot},
    {19, ReadvSlot},           {20, WritevSlot},          {21, AccessSlot},
    {32, DupSlot},             {33, Dup2Slot},            {40, SendfileSlot},
    {56, CloneSlot},           {57, ForkSlot},            {58, VforkSlot},
    {59, ExecveSlot},          {60, ExitSlot},            {72, FcntlSlot},
    {73, FlockSlot},           {74, FsyncSlot},           {75, FdatasyncSlot},
    {76, TruncateSlot},        {77, FtruncateSlot},       {78, GetdentsSlot<false>},
    {79, GetcwdSlot},          {80, ChdirSlot},           {81, FchdirSlot},
    {82, RenameSlot},          {83, MkdirSlot},           {84, RmdirSlot},
    {85, CreatSlot},           {86, LinkSlot},            {87, UnlinkSlot},
    {88, SymlinkSlot},         {89, ReadlinkSlot},        {90, ChmodSlot},
    {91, FchmodSlot},          {92, ChownSlot},           {93, FchownSlot},
    {94, LchownSlot},          {138, FstatfsSlot},        {157, PrctlSlot},
    {188, SetxattrSlot},       {189, LsetxattrSlot},      {190, FsetxattrSlot},
    {191, GetxattrSlot},       {192, LgetxattrSlot},      {193, FgetxattrSlot},
    {194, ListxattrSlot},      {195, LlistxattrSlot},     {196, FlistxattrSlot},
    {197, RemovexattrSlot},    {198, LremovexattrSlot},   {199, FremovexattrSlot},
    {217, GetdentsSlot<true>}, {218, SetTidAddressSlot},  {231, ExitGroupSlot},
    {257, OpenatSlot},         {258, MkdiratSlot},        {260, FchownatSlot},
    {261, FutimesatSlot},      {262, NewfstatatSlot},     {263, UnlinkatSlot},
    {264, RenameatSlot},       {265, LinkatSlot},         {266, SymlinkatSlot},
    {267, ReadlinkatSlot},     {268, FchmodatSlot},       {269, FaccessatSlot},
    {275, SpliceSlot},         {280, UtimensatSlot},      {285, FallocateSlot},
    {292, Dup3Slot},           {295, PreadvSlot},         {296, PwritevSlot},
    {316, Renameat2Slot},      {317, SeccompSlot},        {322, ExecveatSlot},
    {326, CopyFileRangeSlot},  {327, EnosysSlot},         {328, EnosysSlot},
    {332, StatxSlot},          {435, EnosysSlot},         {439, EnosysSlot},
};

const std::array<SyscallSlot, kSyscallTableSize>& SyscallDispatchTable() {
  static const std::array<SyscallSlot, kSyscallTableSize> table = [] {
    std::array<SyscallSlot, kSyscallTableSize> filled{};
    for (const SlotEntry& entry : kSlots) filled[size_t(entry.number)] = entry.slot;
    return filled;
  }();
  return table;
}

}  // namespace

SyscallSlot FindSyscallSlot(long number) {
  if (number < 0 || number >= kSyscallTableSize) return nullptr;
  return SyscallDispatchTable()[size_t(number)];
}

// The program's signal handler: on a thread with its own record whose FS
// is the launcher's (the signal interrupted a slot, a cloud read say), it
// runs on the program's FS base and the launcher's comes back after;
// otherwise it is a plain call. The one-argument form ignores the rest.
asm(R"(
  .section .text.tavo_trap, "ax", @progbits
  .globl LauncherProgramSignalEntry
  .type LauncherProgramSignalEntry, @function
LauncherProgramSignalEntry:
  push %rbx
  push %r12
  push %r13
  push %r14
  push %r15
  movslq %edi, %r12
  mov %rsi, %r13
  mov %rdx, %r14
  call LauncherReadFsBase
  mov %rax, %rbx
  call LauncherOwnRecord
  mov %rax, %r15
  test %r15, %r15
  jz 1f
  cmp 16(%r15), %rbx
  jne 2f
  mov 24(%r15), %rsi
  test %rsi, %rsi
  jz 2f
  call LauncherSetFsBase
  jmp 1f
2:
  xor %r15d, %r15d
1:
  lea LauncherProgramActions(%rip), %rax
  mov %r12, %rcx
  shl $5, %rcx
  mov (%rax,%rcx), %rax
  mov %r12, %rdi
  mov %r13, %rsi
  mov %r14, %rdx
  call *%rax
  test %r15, %r15
  jz 3f
  mov %rbx, %rsi
  call LauncherSetFsBase
3:
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbx
  ret
  .size LauncherProgramSignalEntry, .-LauncherProgramSignalEntry
  .text
)");

// The vfork clone: the child starts on stackTop and calls start with
// argument (it never returns); the parent gets the kernel's result once
// the child has exec'd or ended.
asm(R"(
  .section .text.tavo_trap, "ax", @progbits
  .globl LauncherVforkClone
  .type LauncherVforkClone, @function
LauncherVforkClone:
  sub $16, %rsi
  mov %rdx, (%rsi)
  mov %rcx, 8(%rsi)
  mov $56, %eax
  xor %edx, %edx
  xor %r10d, %r10d
  xor %r8d, %r8d
  syscall
  test %rax, %rax
  jnz 1f
  pop %rax
  pop %rdi
  xor %ebp, %ebp
  call *%rax
  hlt
1:
  ret
  .size LauncherVforkClone, .-LauncherVforkClone
  .text
)");

// The program's new thread or vfork child: its thread pointer, its FPU
// and vector state and its registers from the clone call (rax 0), its own
// stack, at the continuation. The state (SavedVectorStateSize's form) is
// put back after the last launcher code has run.
asm(R"(
  .section .text.tavo_trap, "ax", @progbits
  .globl LauncherEnterProgramThread
  .type LauncherEnterProgramThread, @function
LauncherEnterProgramThread:
  mov %rdi, %r12
  mov %rdx, %r13
  call LauncherSetFsBase
  test %r13, %r13
  jz 2f
  cmpl $0x46505853, 464(%r13)
  jne 1f
  mov 472(%r13), %eax
  mov 476(%r13), %edx
  xrstor64 (%r13)
  jmp 2f
1:
  fxrstor64 (%r13)
2:
  mov %r12, %rax
  mov 120(%rax), %rsp
  push 128(%rax)
  mov 0(%rax), %r8
  mov 8(%rax), %r9
  mov 16(%rax), %r10
  mov 32(%rax), %r12
  mov 40(%rax), %r13
  mov 48(%rax), %r14
  mov 56(%rax), %r15
  mov 64(%rax), %rdi
  mov 72(%rax), %rsi
  mov 80(%rax), %rbp
  mov 88(%rax), %rbx
  mov 96(%rax), %rdx
  xor %eax, %eax
  ret
  .size LauncherEnterProgramThread, .-LauncherEnterProgramThread
  .text
)");

size_t SavedVectorStateSize(const void* area) {
  if (!area) return 0;
  uint32_t words[2];
  memcpy(words, static_cast<const unsigned char*>(area) + kFxswBytes, sizeof words);
  return words[0] == kFpXstateMagic1 ? words[1] : kFxsaveBytes;
}

bool SlotUsesSignalMask(long number) { return number == SYS_rt_sigprocmask || number == SYS_clone; }
