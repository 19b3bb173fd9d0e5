// The context's directory streams, working directory and fts services,
// and the descriptor ranges a program closes behind the tables' back.
#include <errno.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <vector>

#include "common/PrivateRange.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/directories/ContextDirectoryHost.h"
#include "interpose/context/directories/DirectoryStreams.h"
#include "interpose/context/directories/VirtualCwd.h"
#include "libc/RealFunctions.h"

void AlternateFS::ConstructDirectories() {
  dirHost_ = std::make_unique<ContextDirectoryHost>(*this);
  cwd_ = std::make_unique<VirtualCwd>(*dirHost_);
  dirStreams_ = std::make_unique<DirectoryStreams>(*dirHost_);
  selector_.SetCloudWorkingDirectorySource(cwd_->RouterSource());
}

DIR* AlternateFS::wrap_opendir(int dirfd, const char* path, bool cloudPath, uint8_t readFlag) {
  return dirStreams_->Open(dirfd, path, cloudPath, readFlag);
}

DIR* AlternateFS::wrap_fdopendir(int fd) { return dirStreams_->OpenFd(fd); }

void AlternateFS::MarkParentListingsDirty(const char* path, bool parent) {
  int saved = errno;
  dirStreams_->MarkParentListingsDirty(path, parent);
  errno = saved;
}

bool AlternateFS::Chdir(const char* path, bool fromDescriptor, bool refresh) {
  return cwd_->Chdir(path, fromDescriptor, refresh);
}

void AlternateFS::RefreshCwd(bool relativeStep) { cwd_->RefreshCwd(relativeStep); }

int AlternateFS::ApplyInheritedCwd(const char* text) { return cwd_->ApplyInheritedCwd(text); }

std::shared_ptr<const CwdState> AlternateFS::Cwd() const { return cwd_->Snapshot(); }

FtsHost& AlternateFS::Fts() { return *dirHost_; }

void AlternateFS::SetWorkingDirectoryState(const std::string& cloudCwd, const std::string& shownCwd,
                                           const std::string& localCwd, bool atOrAboveRoot) {
  cwd_->Replace(CwdState{shownCwd, localCwd, cloudCwd, atOrAboveRoot});
}

void AlternateFS::ForgetClosedFd(int fd, int handleFd) {
  std::shared_ptr<HandleClientFile> handle;
  {
    // The number is gone from this process, whoever made the file: the
    // next file opened may get it (the store an exec writes to, say), and
    // must not be taken for the closed cloud file. A vfork child's entry
    // comes back when the child has gone.
    std::lock_guard<std::mutex> guard(fdTableMutex_);
    auto it = fdTable_.find(fd);
    if (it == fdTable_.end()) return;
    handle = it->second;
    NoteVforkChildChange(fd);
    fdTable_.erase(it);
    fdBitmap_.Clear(fd);
  }
  // The handle's records are its maker's: a vfork child's closes and a
  // fork child's closes of inherited files leave them, as close does. A
  // vfork child, which runs on its parent's memory, leaves the lock
  // manager's records as they are too; a fork child releases its own
  // locks, as its close does.
  if (InVforkChild()) return;
  ReleaseLocksOfClosedFd(fd, handleFd, handle->name());
  if (handle->ownerPid() != getpid()) return;
  ReleaseClosedNumber(fd, handle);
}

int AlternateFS::CloseDirectoryFd(int fd) {
  // A placeholder handle closes its own descriptor when its last
  // reference goes; any other descriptor is the kernel's.
  std::shared_ptr<HandleClientFile> handle = LookupHandle(fd);
  if (!handle) return real_close(fd);
  ForgetClosedFd(fd, handle->fd());
  // A handle made before a fork keeps its records in the parent: the
  // child closes its own copy of the descriptor.
  if (handle->ownerPid() != getpid()) return real_close(fd);
  return 0;
}

// The library's own descriptors (its store's files, connections, lock
// files) stay open through a program's close_range and closefrom: the
// numbers between them close as asked. Marking close-on-exec passes
// through whole: the library's are close-on-exec already.
int AlternateFS::CloseRange(unsigned first, unsigned last, int flags) {
  if (flags & CLOSE_RANGE_CLOEXEC) return real_close_range(first, last, flags);
  // The kernel's own answer (EINVAL) to a reversed range or an unknown flag.
  if (first > last || (flags & ~CLOSE_RANGE_UNSHARE)) return real_close_range(first, last, flags);
  // The table is unshared first, closing nothing (no number ~0U exists),
  // so each stretch closes in the process's own copy as one call would.
  if ((flags & CLOSE_RANGE_UNSHARE) && real_close_range(~0U, ~0U, CLOSE_RANGE_UNSHARE) != 0) return -1;
  return ForEachStretchOutsideRecord(first, last, [this](unsigned low, unsigned high) {
    int rc = real_close_range(low, high, 0);
    if (rc == 0) ForgetClosedRange(low, high);
    return rc;
  });
}

void AlternateFS::Closefrom(int lowest) {
  if (lowest < 0) lowest = 0;
  const unsigned first = static_cast<unsigned>(lowest);
  (void)ForEachStretchOutsideRecord(first, ~0U, [this](unsigned low, unsigned high) {
    if (high == ~0U) {
      // Does not fail: the C library ends the process if it cannot close.
      real_closefrom(static_cast<int>(low));
    } else if (real_close_range(low, high, 0) != 0) {
      // A kernel without close_range: the stretch lies below the end of
      // the record's span, a few thousand numbers at most.
      for (unsigned fd = low; fd <= high; ++fd) (void)real_close(static_cast<int>(fd));
    }
    ForgetClosedRange(low, high);
    return 0;
  });
}

void AlternateFS::ForgetClosedRange(unsigned first, unsigned last) {
  if (first > last) return;
  std::vector<int> closed;
  {
    std::lock_guard<std::mutex> guard(fdTableMutex_);
    int from = first > 0x7fffffffU ? 0x7fffffff : static_cast<int>(first);
    for (auto it = fdTable_.lower_bound(from);
         it != fdTable_.end() && static_cast<unsigned>(it->first) <= last; ++it)
      closed.push_back(it->first);
  }
  // Each handle's own descriptor is read before any is cleared: it names
  // the owner of the open's flock and open-file-description locks for
  // every number of the handle closed here, a duplicate after the
  // handle's own number as well.
  struct ClosedNumber {
    int fd;
    std::shared_ptr<HandleClientFile> handle;
    int handleFd;
  };
  std::vector<ClosedNumber> numbers;
  for (int fd : closed) {
    std::shared_ptr<HandleClientFile> handle = LookupHandle(fd);
    numbers.push_back({fd, handle, handle ? handle->fd() : fd});
  }
  for (const ClosedNumber& number : numbers) {
    // The kernel descriptor is gone: the handle must not close the number
    // again when it goes, which may belong to a file opened meanwhile.
    if (number.handle && number.handle->fd() == number.fd && !InVforkChild())
      number.handle->setFd(-1);
    ForgetClosedFd(number.fd, number.handleFd);
  }
  dirStreams_->ForgetClosedFds(first, last);
}

void AlternateFS::PrefetchListing(const std::string& path, DirEntryList&& entries) {
  if (filePrefetch_ && readAhead_) readAhead_->CallersCache()->InsertToBatch(path, std::move(entries));
}
