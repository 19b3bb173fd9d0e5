#include "interpose/bodies/StatBodies.h"

#include <fcntl.h>

#include "interpose/context/AlternateFS.h"
#include "interpose/context/attributes/StatRecords.h"
#include "libc/RealFunctions.h"

int FstatatBody(AlternateFS& context, int version, int dirfd, const char* path,
                struct stat* record, int flags) {
  (void)version;  // the 64-bit record is the only layout on x86-64
  std::shared_ptr<HandleClientFile> dir;
  TranslatedPathHolder tp(context.TranslateAtPath(dirfd, path, &dir, nullptr));
  const char* p = tp.get().path ? tp.get().path : path;
  bool ours = dirfd != kAtFdCwd && context.LookupFakingHandle(dirfd) != nullptr;
  if (!ours && !(tp.get().flags & kTpOwned) && !tp.get().RoutedAtOnce()) {
    if (real_fstatat(dirfd, p, record, flags) == 0) return 0;
  }
  return context.Fstat(dirfd, p, record, flags);
}

int StatxBody(AlternateFS& context, int dirfd, const char* path, int flags, unsigned mask,
              struct statx* record) {
  struct stat st;
  if (FstatatBody(context, 1, dirfd, path, &st, flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) !=
      0) {
    return -1;
  }
  FillStatxFromStat(st, mask, record);
  return 0;
}
