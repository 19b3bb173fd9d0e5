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

// The load-everything flag is for the static launcher's program segments.
void* CloudMmap(AlternateFS* context, RealMmapFn real, void* addr, size_t length, int prot,
               int flags, int fd, off_t offset) {
  return MapCloudFile(Serving(context), real, addr, length, prot, flags, fd, offset, false);
}

// With interception off the engine still owns its mappings: they stay
// cloud mappings until unmapped.
int MunmapBody(AlternateFS*, void* addr, size_t length) { return UnmapCloudRange(addr, length); }

int raw_msync(AlternateFS*, void* addr, size_t length, int flags) {
  return SyncCloudRange(addr, length, flags);
}

int raw_madvise(AlternateFS*, void* addr, size_t length, int advice) {
  return AdviseCloudRange(addr, length, advice);
}

int MprotectBody(AlternateFS*, void* addr, size_t length, int prot) {
  return ProtectCloudRange(addr, length, prot);
}

void* MremapBody(AlternateFS*, void* oldAddress, size_t oldSize, size_t newSize, int flags,
                 void* newAddress) {
  return RemapCloudRange(oldAddress, oldSize, newSize, flags, newAddress);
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

// SIGSEGV stays with the library's handler once it is installed, whether
// or not the context serves calls: the program's action is recorded and
// reported, and the handler calls it. Before installation with no context
// the real call sets it, and installation takes it over.
int InterposedSigaction(AlternateFS* context, int sig, const struct sigaction* action,
                        struct sigaction* old) {
  if (sig != SIGSEGV || (!SegvHandlerReady && !Serving(context))) {
    return real_sigaction(sig, action, old);
  }
  EnsureSegvHandlerInstalled();
  if ((action && !ProbeReadableRange(action, sizeof *action)) ||
      (old && !ProbeWritableRange(old, sizeof *old))) {
    return FailWith(EFAULT);
  }
  RecordProgramSegvAction(action, old);
  return 0;
}

sighandler_t SignalBody(AlternateFS* context, int sig, sighandler_t handler) {
  if (sig != SIGSEGV || (!SegvHandlerReady && !Serving(context))) return real_signal(sig, handler);
  return RecordProgramSegvHandler(handler);
}

}  // namespace tavo
