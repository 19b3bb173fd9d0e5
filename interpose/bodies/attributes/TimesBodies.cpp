#include "interpose/bodies/attributes/TimesBodies.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <utime.h>

#include "common/GlobalOptions.h"
#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/PointerArgs.h"
#include "interpose/context/AlternateFS.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

struct Times {
  struct timespec ts[2];
  const struct timespec* ptr = nullptr;
};

Times FromTimeval(const struct timeval* tv) {
  Times t;
  if (tv) {
    for (int i = 0; i < 2; ++i) t.ts[i] = {tv[i].tv_sec, long(tv[i].tv_usec) * 1000};
    t.ptr = t.ts;
  }
  return t;
}

// utime, utimes, lutimes: the context serves routed paths and failed local
// attempts; a success there gives the program its errno back.
template <typename Real, typename Arg>
int PathTimes(AlternateFS* ctx, Real real, const char* path, const Arg* arg, const Times& t,
              bool follow) {
  if (IsNull(path) || !ctx) return real(path, arg);
  if (BadPath(path)) return FailWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslatePath(path, follow ? 1 : 0));
  int saved = errno;
  if (!tp.get().RoutedAtOnce()) {
    if (real(tp.get().path ? tp.get().path : path, arg) == 0) return 0;
  }
  int rc = ctx->Utimens(kAtFdCwd, path, t.ptr, follow ? 1 : 0);
  if (rc == 0) errno = saved;
  return rc;
}

int DescriptorTimes(AlternateFS& ctx, int fd, const Times& t) {
  return ctx.Utimens(fd, nullptr, t.ptr, 2);
}

int AtTimes(AlternateFS& ctx, int dirfd, const char* path, const Times& t, bool follow,
            int (*real)(int, const char*, const Times&, int), int flags) {
  TranslatedPathHolder tp(ctx.TranslateAtPath(dirfd, path, nullptr, nullptr));
  bool faking = dirfd != kAtFdCwd && ctx.LookupFakingHandle(dirfd) != nullptr;
  if (!faking && !tp.get().RoutedAtOnce()) {
    if (real(dirfd, tp.get().path ? tp.get().path : path, t, flags) == 0) return 0;
  }
  return ctx.Utimens(dirfd, path, t.ptr, follow ? 1 : 0);
}

}  // namespace

int UtimeBody(AlternateFS* ctx, const char* path, const struct utimbuf* times) {
  Times t;
  if (times) {
    t.ts[0] = {times->actime, 0};
    t.ts[1] = {times->modtime, 0};
    t.ptr = t.ts;
  }
  return PathTimes(ctx, real_utime, path, times, t, true);
}

int UtimesBody(AlternateFS* ctx, const char* path, const struct timeval* times) {
  return PathTimes(ctx, real_utimes, path, times, FromTimeval(times), true);
}

int LutimesBody(AlternateFS* ctx, const char* path, const struct timeval* times) {
  return PathTimes(ctx, real_lutimes, path, times, FromTimeval(times), false);
}

int FutimesBody(AlternateFS* ctx, int fd, const struct timeval* times) {
  if (!ctx) return real_futimes(fd, times);
  if (!ctx->LookupFakingHandle(fd) && real_futimes(fd, times) == 0) return 0;
  return DescriptorTimes(*ctx, fd, FromTimeval(times));
}

int FutimensBody(AlternateFS* ctx, int fd, const struct timespec times[2]) {
  if (!ctx) return real_futimens(fd, times);
  if (!ctx->LookupFakingHandle(fd) && real_futimens(fd, times) == 0) return 0;
  Times t;
  if (times) {
    t.ts[0] = times[0];
    t.ts[1] = times[1];
    t.ptr = t.ts;
  }
  return DescriptorTimes(*ctx, fd, t);
}

int FutimesatBody(AlternateFS* ctx, int dirfd, const char* path, const struct timeval* times) {
  if (!ctx) return real_futimesat(dirfd, path, times);
  if (IsNull(path)) return futimes(dirfd, times);
  Times t = FromTimeval(times);
  auto real = +[](int d, const char* p, const Times& tt, int) {
    struct timeval tv[2];
    if (!tt.ptr) return real_futimesat(d, p, nullptr);
    for (int i = 0; i < 2; ++i) tv[i] = {tt.ts[i].tv_sec, tt.ts[i].tv_nsec / 1000};
    return real_futimesat(d, p, tv);
  };
  return AtTimes(*ctx, dirfd, path, t, true, real, 0);
}

// Called with a null path (the static launcher does) it is futimens.
int UtimensatBody(AlternateFS* ctx, int dirfd, const char* path, const struct timespec times[2],
                  int flags) {
  if (IsNull(path) || !ctx) return real_utimensat(dirfd, path, times, flags);
  if (BadPath(path)) return FailWith(EFAULT);
  Times t;
  if (times) {
    t.ts[0] = times[0];
    t.ts[1] = times[1];
    t.ptr = t.ts;
  }
  auto real =
      +[](int d, const char* p, const Times& tt, int f) { return real_utimensat(d, p, tt.ptr, f); };
  return AtTimes(*ctx, dirfd, path, t, !(flags & AT_SYMLINK_NOFOLLOW), real, flags);
}

}  // namespace tavo
