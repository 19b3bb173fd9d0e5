#include "interpose/bodies/descriptors/DupBodies.h"

#include <errno.h>
#include <fcntl.h>

#include "common/PrivateRange.h"
#include "interpose/bodies/BodySupport.h"
#include "libc/RealFunctions.h"

namespace tavo {
namespace {

// After the real call made `target` a duplicate of `source`: a handle the
// table still had under target loses that number, and source's handle (if
// any) is installed under it. closeOnExec: the descriptor flag the
// duplicate must keep, which releasing the old handle would otherwise set.
int Adopt(AlternateFS* c, int source, int target, bool closeOnExec) {
  if (c->CloseHandle(target, AlternateFS::kCloseReplaced)) {
    (void)real_fcntl(target, F_SETFD, closeOnExec ? FD_CLOEXEC : 0);
  }
  std::shared_ptr<HandleClientFile> h = c->LookupHandleForDup(source, target);
  if (!h) {
    c->TrackDupOfRedirectedFd(source, target);
    return target;
  }
  if (!c->InstallHandle(target, h)) {
    real_close(target);
    return FailWith(EINVAL);
  }
  return target;
}

// A number of the library's own cannot be taken over: the library would go
// on writing through it into the program's file. The program was told the
// number is not open (close answers EBADF), so a busy answer, as Linux
// gives when a dup2 meets an open in progress, is the honest one.
bool TakesLibraryNumber(int fd, int fd2) {
  return fd2 != fd && fd2 >= kPrivateFdFloor && IsRecordedPrivateFd(fd2);
}

}  // namespace

int DupBody(AlternateFS* c, int fd) {
  int target = real_dup(fd);
  c = Serving(c);
  if (!c || target == -1) return target;
  return Adopt(c, fd, target, false);
}

int Dup2Body(AlternateFS* c, int fd, int fd2) {
  if (TakesLibraryNumber(fd, fd2)) return FailWith(EBUSY);
  int target = real_dup2(fd, fd2);
  c = Serving(c);
  // dup2 onto itself changes nothing.
  if (!c || target == -1 || fd == fd2) return target;
  return Adopt(c, fd, target, false);
}

int Dup3Body(AlternateFS* c, int fd, int fd2, int flags) {
  if (TakesLibraryNumber(fd, fd2)) return FailWith(EBUSY);
  int target = real_dup3(fd, fd2, flags);
  c = Serving(c);
  if (!c || target == -1) return target;
  return Adopt(c, fd, target, flags & O_CLOEXEC);
}

}  // namespace tavo
