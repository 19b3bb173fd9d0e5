// Ownership of handles and adoption of descriptors inherited across exec.
#include <fcntl.h>

#include <unistd.h>

#include <cerrno>

#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/ContextHooks.h"
#include "libc/RealFunctions.h"

void AlternateFS::AdoptInheritedHandle(int fd, int secondFd) {
  if (!settings_->pipes || (secondFd == -1 && NothingToAdopt(fd))) return;
  AdoptInheritedHandleChecked(fd, secondFd);
}

void AlternateFS::AdoptInheritedHandleChecked(int fd, int secondFd) {
  RedirectedFiles& rf = *redirectedFiles_;
  if (secondFd != -1) {
    // A duplicate of a file of our own is no inherited placeholder: marked
    // as one, its number would still pass for one once the file is closed
    // and the number reused (a socket, a pipe).
    if (FindLocked(fd) || !rf.CheckFdRedirected(fd)) return;
    rf.LinkFd(fd, secondFd);
    rf.MarkFdRedirected(secondFd);
    return;
  }
  RedirectedFileInfo record = rf.FindRecordForAdopt(fd, *this);
  if (record.fd == -1) return;
  // The file was created (and maybe truncated) by the process that opened
  // it; this is only a re-open of the same file: truncating would lose
  // what the earlier image wrote ("echo a; exec prog" > f).
  record.flags &= ~(O_TRUNC | O_EXCL);
  int d = rf.ResolveLinkedFd(fd);
  if (d != -1 && d != fd) {
    if (auto source = FindLocked(d)) {
      if (real_dup2(source->fd(), fd) == fd && InstallHandle(fd, source)) rf.AddAdoptedFd(fd);
      return;
    }
  }
  auto open = GetContextHooks().openForAdoption;
  std::shared_ptr<HandleClientFile> h;
  if (open) h = open(*this, record.path, record.flags, record.mode);
  if (!h) {
    if (fd != 2) {
      real_fprintf(stderr,
                   "tavo: Unable to open file %s passed as pipe to client! (mode %i error %i)\n",
                   record.path.c_str(), record.flags, open ? errno : ENOSYS);
    }
    return;
  }
  // A writer goes on where the earlier image stopped: at the end of the
  // file. A reader starts at the beginning, as the re-open leaves it.
  if ((record.flags & O_ACCMODE) != O_RDONLY) (void)h->lseek(0, SEEK_END);
  int k = h->fd();
  rf.AddAdoptedFd(k);
  if (d != -1 && d != k && real_dup2(k, d) == d && InstallHandle(d, h)) rf.AddAdoptedFd(d);
  if (fd != d && fd != k && real_dup2(k, fd) == fd && InstallHandle(fd, h)) rf.AddAdoptedFd(fd);
  if (k != d && k != fd) SetCloseOnExec(k);
  if (record.flags & (O_WRONLY | O_RDWR)) rf.RedirectedFileHasNewOwner(fd, record.path);
}

bool AlternateFS::RefreshHandleOwnership(const std::shared_ptr<HandleClientFile>& handle,
                                         bool force) {
  if (!handle) return true;
  int flags = handle->stateFlags();
  if ((flags & ~kStateInitial) == 0) return true;
  if (flags & kStateForeign) return false;
  if ((flags & kStateOwn) && !force) return true;
  auto check = GetContextHooks().checkHandleOwnerRecord;
  // Without the shared store's registry no other process can have taken
  // the file over.
  ExportedFileOwner owner = check ? check(handle->fd(), handle->name()) : ExportedFileOwner::kOurs;
  if (owner == ExportedFileOwner::kOursAgain) handle->ownedAgain();
  bool owned = owner != ExportedFileOwner::kTakenOver;
  handle->setState(owned ? kStateOwn : kStateForeign);
  return owned;
}

bool AlternateFS::HasRedirectedRecord(int fd) {
  return settings_->pipes && redirectedFiles_->FindRecordForFd(fd, this).fd != -1;
}

void AlternateFS::TrackDupOfRedirectedFd(int fd, int newFd) { redirectedFiles_->LinkFd(fd, newFd); }

