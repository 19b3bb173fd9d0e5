#include "interpose/bodies/attributes/FileSystemQueryBodies.h"

#include <unistd.h>

#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/CallBoundary.h"
#include "interpose/bodies/PointerArgs.h"
#include "libc/PointerProbe.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

// The statvfs rows: the real call first for a local path, the context for
// the rest and after a local failure.
template <typename Record, typename Real, typename Backend>
int StatvfsRow(AlternateFS* context, const char* path, Record* record, Real real,
               Backend backend) {
  AlternateFS* c = Serving(context);
  if (!c || !path) return real(path, record);
  if (!ProbeString(path, kPathProbeLimit) || !ProbeWritableRange(record, sizeof *record)) {
    return FailWith(EFAULT);
  }
  int saved = errno;
  TranslatedPathHolder tp(c->TranslatePath(path, 1));
  if (!tp.get().RoutedAtOnce()) {
    int result = real(tp.get().path, record);
    if (result != -1 || errno == 0) return result;
  }
  int result = backend(*c, tp.get().path, record);
  if (result == 0) errno = saved;
  return result;
}

// The descriptor rows: our descriptors are the context's, answered like
// the path their handle names; any other descriptor is the kernel's.
template <typename Record, typename Real, typename Backend>
int FstatvfsRow(AlternateFS* context, int fd, Record* record, Real real, Backend backend) {
  AlternateFS* c = Serving(context);
  std::shared_ptr<HandleClientFile> handle = c ? c->LookupHandle(fd) : nullptr;
  if (!handle) return real(fd, record);
  if (!ProbeWritableRange(record, sizeof *record)) return FailWith(EFAULT);
  int saved = errno;
  int result = backend(*c, fd, *handle, record);
  if (result == 0) errno = saved;
  return result;
}

}  // namespace

long PathconfBody(AlternateFS* context, const char* path, int name) {
  AlternateFS* c = Serving(context);
  if (!c || !path) return real_pathconf(path, name);
  if (!ProbeString(path, kPathProbeLimit)) return FailWith(EFAULT);
  int saved = errno;
  TranslatedPathHolder tp(c->TranslatePath(path, 1));
  errno = saved;
  if (!tp.get().RoutedAtOnce()) {
    long result = real_pathconf(tp.get().path, name);
    // -1 with errno untouched is the C library's "no limit", an answer.
    if (result != -1 || errno == 0) return result;
  }
  // A name the context does not answer comes back as -1 with errno as at
  // entry: "no limit", as for a local file system.
  errno = saved;
  long result = c->Pathconf(tp.get().path, name);
  if (result != -1) errno = saved;
  return result;
}

int StatvfsBody(AlternateFS* context, const char* path, struct statvfs* record) {
  return StatvfsRow(context, path, record, real_statvfs,
                    [](AlternateFS& c, const char* p, struct statvfs* r) { return c.Statvfs(p, r); });
}

int Statvfs64Body(AlternateFS* context, const char* path, struct statvfs64* record) {
  return StatvfsRow(
      context, path, record, real_statvfs64,
      [](AlternateFS& c, const char* p, struct statvfs64* r) { return c.Statvfs64(p, r); });
}

int StatfsBody(AlternateFS* context, const char* path, struct statfs* record) {
  return StatvfsRow(context, path, record, real_statfs,
                    [](AlternateFS& c, const char* p, struct statfs* r) { return c.Statfs(p, r); });
}

int FstatvfsBody(AlternateFS* context, int fd, struct statvfs* record) try {
  static_assert(sizeof(struct statvfs) == sizeof(struct statvfs64));
  return Fstatvfs64Body(context, fd, reinterpret_cast<struct statvfs64*>(record));
} TAVO_CALL_BOUNDARY(-1)

int Fstatvfs64Body(AlternateFS* context, int fd, struct statvfs64* record) try {
  return FstatvfsRow(context, fd, record, real_fstatvfs64,
                     [](AlternateFS& c, int d, HandleClientFile& h, struct statvfs64* r) {
                       return c.Fstatvfs64(d, h, r);
                     });
} TAVO_CALL_BOUNDARY(-1)

int FstatfsBody(AlternateFS* context, int fd, struct statfs* record) try {
  return FstatvfsRow(context, fd, record, real_fstatfs,
                     [](AlternateFS& c, int d, HandleClientFile& h, struct statfs* r) {
                       return c.Fstatfs(d, h, r);
                     });
} TAVO_CALL_BOUNDARY(-1)

}  // namespace tavo
