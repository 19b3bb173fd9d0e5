// The fcntl commands that the exported fcntl routes to the context: status
// flags, record locks, duplicated descriptors and the private path query.
// A descriptor of ours is a duplicate of the O_PATH "/dev/null"
// placeholder, on which the kernel refuses F_SETFL and the record locks
// (EBADF) and answers F_GETFL with the placeholder's flags, so those are
// answered here from the handle. Table lookups take fdTableMutex_ only for
// the lookup; the shared handle keeps the handle alive afterwards, and no
// context lock is held while a lock call may block.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clientfs/LocalClientFile.h"
#include "clientfs/PlaceholderFd.h"
#include "clientfs/TestLocalClientFile.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/ContextHooks.h"
#include "libc/FcntlShape.h"
#include "libc/RealFunctions.h"

namespace {

// Linux's open-file-description locks; older headers lack the names.
constexpr int kOfdGetlk = 36;
constexpr int kOfdSetlk = 37;
constexpr int kOfdSetlkw = 38;

bool IsRecordLockCommand(int command) {
  return command == F_GETLK || command == F_SETLK || command == F_SETLKW || command == kOfdGetlk ||
         command == kOfdSetlk || command == kOfdSetlkw;
}

// What F_GETFL reports of the open's flags: the access mode and the status
// flags, as the kernel would; the creation flags and the handles' mark bits
// above the O_ flags are not part of a descriptor's state.
int StatusFlagsOf(int openFlags) {
  return openFlags & 0x0fffffff & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_CLOEXEC);
}

// The real local descriptor a file stands on, or -1: the test cloud's
// files and the local back end's files have one; cloud objects have none.
// Record locks without a lock manager are taken on it.
int BackingDescriptor(ClientFile* file) {
  if (auto* test = dynamic_cast<TestLocalFileBase*>(file)) return test->inner()->fd();
  if (auto* local = dynamic_cast<LocalClientFile*>(file)) return local->fd();
  return -1;
}

// The handle that F_GETFL and the path query answer for: the descriptor's
// own entry; else the entry under the next number when that handle stands
// on this descriptor; else, for a placeholder-style (O_PATH) descriptor,
// the handle of a registered stream that stands on it.
std::shared_ptr<HandleClientFile> QueryHandle(AlternateFS& context, int fd) {
  std::shared_ptr<HandleClientFile> handle = context.LookupHandle(fd);
  if (handle) return handle;
  if (fd != -2 && fd != -101) {
    std::shared_ptr<HandleClientFile> next = context.FindHandle(fd + 1);
    if (next && next->fd() == fd) return next;
  }
  int saved = errno;
  int kernelFlags = real_fcntl(fd, F_GETFL);
  errno = saved;
  if (kernelFlags == -1 || !(kernelFlags & O_PATH)) return nullptr;
  // Under the registry's mutex, so that no stream is closed and freed while
  // its descriptor is read (the registry's mutex may be held while the
  // descriptor table's is taken).
  StreamRegistry& streams = context.Streams();
  std::lock_guard<std::mutex> guard(streams.Mutex());
  for (const auto& entry : streams.SnapshotStreamRegistryHeld()) {
    std::shared_ptr<HandleClientFile> h = context.FindHandle(entry.first->_fileno);
    if (h && h->fd() == fd) return h;
  }
  return nullptr;
}

}  // namespace

int AlternateFS::Fcntl(int previous, int fd, int command, long argument, size_t bufferSize) {
  if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
    if (previous < 0) return previous;
    int target = previous;
    // The kernel just handed out this number, so an entry under it is a
    // leftover of a descriptor closed behind the context's back.
    (void)CloseHandle(target, kCloseReplaced);
    std::shared_ptr<HandleClientFile> source = LookupHandleForDup(fd, target);
    if (!source) {
      TrackDupOfRedirectedFd(fd, target);
      return target;
    }
    if (!InstallHandle(target, source)) {
      real_close(target);
      errno = EINVAL;
      return -1;
    }
    return target;
  }

  if (command == F_GETFL) {
    std::shared_ptr<HandleClientFile> handle = QueryHandle(*this, fd);
    return handle ? StatusFlagsOf(handle->openFlags()) : kNotHandled;
  }

  if (command == F_SETFL) {
    std::shared_ptr<HandleClientFile> handle = LookupHandle(fd);
    if (!handle) return HasTwine() ? real_fcntl(fd, F_SETFL, argument) : kNotHandled;
    // The handle keeps the flags for its own descriptor. A local file
    // underneath is not told: other descriptors may share it, and on Linux
    // O_APPEND there would turn their positional writes into appends.
    return handle->setStatusFlags(static_cast<int>(argument)) ? 0 : kNotHandled;
  }

  if (IsRecordLockCommand(command)) {
    auto* lock = reinterpret_cast<struct flock*>(argument);
    std::shared_ptr<HandleClientFile> handle = LookupHandle(fd);
    if (!handle) return HasTwine() ? real_fcntl(fd, command, argument) : kNotHandled;
    if (!lock) {
      errno = EFAULT;
      return -1;
    }
    ClientFile* file = UnderlyingFile(handle.get());
    if (HasTwine()) return file->recordLock(command, *lock);
    // A file of the local back end is a real file: its own locks are the
    // ones every other process sees.
    if (auto* local = dynamic_cast<LocalClientFile*>(file)) return real_fcntl(local->fd(), command, argument);
    auto hook = GetContextHooks().fileLockRecord;
    void* manager = hook ? FileLockManager() : nullptr;
    if (manager) {
      return hook(manager, LockPid(), handle->name(), handle->fd(), fd,
                  handle->lseek(0, SEEK_CUR), handle->size(), handle->openFlags() & O_ACCMODE,
                  command, lock);
    }
    // No lock manager: a file on a real local file locks that file, so the
    // lock holds against every other process that opens it, and F_GETLK
    // answers with the kernel's record. Any other file has nothing to lock.
    int backing = BackingDescriptor(file);
    if (backing >= 0) return real_fcntl(backing, command, argument);
    errno = ENOLCK;
    return -1;
  }

  if (command == tavo::FcntlPathQuery) {
    char* buffer = reinterpret_cast<char*>(argument);
    std::shared_ptr<HandleClientFile> handle = QueryHandle(*this, fd);
    // A null buffer is the caller's mistake for our own descriptors and a
    // bad address for the kernel's; a buffer of no bytes cannot hold the
    // terminating null.
    if (!buffer || bufferSize == 0) {
      errno = buffer || handle ? EINVAL : EFAULT;
      return -1;
    }
    if (handle) {
      std::string name = handle->name();
      size_t n = std::min(name.size(), bufferSize - 1);
      std::memcpy(buffer, name.data(), n);
      buffer[n] = '\0';
      return static_cast<int>(n);
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[kPathQueryBufferSize];
    ssize_t n = real_readlink(link, target, sizeof target - 1);
    if (n < 0) return -1;
    target[n] = '\0';
    const char* text = target;
    const char* shown = PlaceholderFdName(fd);
    if (std::strcmp(target, "/dev/null") == 0 && real_fcntl(fd, F_GETFD) == FD_CLOEXEC &&
        shown[0] != '\0') {
      text = shown;
    }
    std::snprintf(buffer, bufferSize, "%s", text);
    return static_cast<int>(n);
  }

  return previous;
}
