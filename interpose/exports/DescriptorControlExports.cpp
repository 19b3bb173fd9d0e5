// The descriptor-control calls and remap: a variadic call's optional
// argument is read in the shape the command gives it. fcntl routes the
// commands that a descriptor of ours cannot leave to its placeholder
// through the context's fcntl back end, before the real call or after its
// success; ioctl answers FIEMAP for our descriptors.
#include <stdarg.h>

#include "interpose/bodies/descriptors/DescriptorControlBodies.h"
#include "interpose/bodies/descriptors/MemoryMapBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"
#include "libc/FcntlShape.h"
#include "libc/RealFunctions.h"
#include "libc/VariadicArgs.h"

using namespace tavo;

namespace {

int FcntlFromList(RealFcntlFn real, int fd, int cmd, va_list ap) {
  return FcntlBody(GetAlternateFS(), real, fd, cmd, ReadFcntlArg(cmd, ap));
}

// One word is passed on, the C library's ioctl reads at most one.
int RealIoctl(int fd, unsigned long request, void* arg) { return real_ioctl(fd, request, arg); }
int RealIoctl64(int fd, unsigned long request, void* arg) {
  return real_ioctl64(fd, request, arg);
}

}  // namespace

TAVO_EXPORT int fcntl(int fd, int cmd, ...) try {
  // The kernel's own flags of the descriptor, without any handling.
  if (cmd == FcntlRawGetfl) return real_fcntl(fd, F_GETFL);
  va_list ap;
  va_start(ap, cmd);
  int r = FcntlFromList(real_fcntl, fd, cmd, ap);
  va_end(ap);
  return r;
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int fcntl64(int fd, int cmd, ...) try {
  va_list ap;
  va_start(ap, cmd);
  int r = FcntlFromList(real_fcntl64, fd, cmd, ap);
  va_end(ap);
  return r;
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int ioctl(int fd, unsigned long request, ...) try {
  va_list ap;
  va_start(ap, request);
  int r = IoctlBody(GetAlternateFS(), RealIoctl, fd, request, va_arg(ap, void*));
  va_end(ap);
  return r;
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int ioctl64(int fd, unsigned long request, ...) try {
  va_list ap;
  va_start(ap, request);
  int r = IoctlBody(GetAlternateFS(), RealIoctl64, fd, request, va_arg(ap, void*));
  va_end(ap);
  return r;
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int posix_fadvise(int fd, off_t offset, off_t length, int advice) try {
  return FadviseBody(GetAlternateFS(), real_posix_fadvise, fd, offset, length, advice);
} TAVO_EXPORT_BOUNDARY(EIO)

TAVO_EXPORT int posix_fadvise64(int fd, off64_t offset, off64_t length, int advice) try {
  return FadviseBody(GetAlternateFS(), real_posix_fadvise64, fd, offset, length, advice);
} TAVO_EXPORT_BOUNDARY(EIO)

TAVO_EXPORT void* mremap(void* old_addr, size_t old_size, size_t new_size, int flags, ...) try {
  va_list ap;
  va_start(ap, flags);
  void* new_addr = ReadMremapAddress(flags, ap);
  va_end(ap);
  return MremapBody(GetAlternateFS(), old_addr, old_size, new_size, flags, new_addr);
} TAVO_EXPORT_BOUNDARY(MAP_FAILED)
