// Memory maps and the SIGSEGV action, over MemoryMapBodies.h. off_t and
// off64_t are one type on x86-64, so mmap64 shares mmap's body.
#include <signal.h>
#include <sys/mman.h>

#include "interpose/bodies/descriptors/MemoryMapBodies.h"
#include "interpose/exports/Export.h"
#include "libc/RealFunctions.h"

using namespace tavo;

TAVO_EXPORT void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) try {
  return CloudMmap(GetAlternateFS(), real_mmap, addr, length, prot, flags, fd, offset);
} TAVO_EXPORT_BOUNDARY(MAP_FAILED)

TAVO_EXPORT void* mmap64(void* addr, size_t length, int prot, int flags, int fd,
                         off64_t offset) try {
  return CloudMmap(GetAlternateFS(), real_mmap64, addr, length, prot, flags, fd, offset);
} TAVO_EXPORT_BOUNDARY(MAP_FAILED)

TAVO_EXPORT int munmap(void* addr, size_t length) try {
  return MunmapBody(GetAlternateFS(), addr, length);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int msync(void* addr, size_t length, int flags) try {
  return raw_msync(GetAlternateFS(), addr, length, flags);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int madvise(void* addr, size_t length, int advice) try {
  return raw_madvise(GetAlternateFS(), addr, length, advice);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int mprotect(void* addr, size_t length, int prot) try {
  return MprotectBody(GetAlternateFS(), addr, length, prot);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT void* mmap2(void* addr, size_t length, int prot, int flags, int fd,
                        off_t pgoffset) try {
  return Mmap2Body(GetAlternateFS(), addr, length, prot, flags, fd, pgoffset);
} TAVO_EXPORT_BOUNDARY(MAP_FAILED)

TAVO_EXPORT int sigaction(int sig, const struct sigaction* act, struct sigaction* old) try {
  return InterposedSigaction(GetAlternateFS(), sig, act, old);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT sighandler_t signal(int sig, sighandler_t handler) try {
  return SignalBody(GetAlternateFS(), sig, handler);
} TAVO_EXPORT_BOUNDARY(SIG_ERR)
