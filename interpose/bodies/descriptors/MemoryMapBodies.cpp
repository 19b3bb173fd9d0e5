#include "interpose/bodies/descriptors/MemoryMapBodies.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "interpose/bodies/BodySupport.h"
#include "interpose/context/AlternateFS.h"
#include "libc/PointerProbe.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

bool MapsOurFile(AlternateFS* context, int flags, int fd) {
  if (flags & MAP_ANONYMOUS) return false;
  AlternateFS* c = Serving(context);
  return c && c->LookupHandle(fd) != nullptr;
}

}  // namespace

void* CloudMmap(AlternateFS* context, RealMmapFn real, void* addr, size_t length, int prot,
               int flags, int fd, off_t offset) {
  if (MapsOurFile(context, flags, fd)) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  return real(addr, length, prot, flags, fd, offset);
}

void* Mmap2Body(AlternateFS* context, void* addr, size_t length, int prot, int flags, int fd,
                off_t pageOffset) {
  if (MapsOurFile(context, flags, fd)) {
    static const char kWarning[] =
        "[tavo] mmap2: Memory mapping to virtual files via this internal API is not supported. "
        "Falling back to OS call, which will probably fail.\n";
    // Nothing to do about a failed warning.
    (void)!real_write(2, kWarning, sizeof kWarning - 1);
  }
  return real_mmap2(addr, length, prot, flags, fd, pageOffset);
}

int InterposedSigaction(AlternateFS* context, int sig, const struct sigaction* action,
                  struct sigaction* old) {
  if (sig != SIGSEGV || !Serving(context)) return real_sigaction(sig, action, old);
  if ((action && !ProbeReadableRange(action, sizeof *action)) ||
      (old && !ProbeWritableRange(old, sizeof *old))) {
    return FailWith(EFAULT);
  }
  if (!ExchangeSegvChainTarget(action, old)) return real_sigaction(sig, action, old);
  return 0;
}

sighandler_t SignalBody(AlternateFS* context, int sig, sighandler_t handler) {
  if (sig != SIGSEGV || !Serving(context)) return real_signal(sig, handler);
  // signal(2) in the GNU C library: BSD semantics, restarting calls.
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  struct sigaction old = {};
  if (!ExchangeSegvChainTarget(&action, &old)) return real_signal(sig, handler);
  return old.sa_handler;
}

}  // namespace tavo
