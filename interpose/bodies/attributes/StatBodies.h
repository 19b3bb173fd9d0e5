// The stat family. The C library answers local paths and descriptors that
// are not ours; cloud and rewritten paths, the virtual root and our own
// descriptors go to the context's stat back ends, and so does a local path
// the C library cannot stat (it may be a cloud path that only the router
// knows). The plain names are the versioned entries with version 1, so one
// body serves both spellings. On x86-64 struct stat and struct stat64 have
// the same layout; the context fills either.
// Each body takes the context that serves the call (null: straight to the
// C library) and answers as the C library does, setting errno itself; no
// exception leaves a body.
#pragma once

#include <sys/stat.h>

class AlternateFS;

// The fstatat and statx bodies that the stat family and syscall share. The
// caller has already probed the pointers.

// fstatat(2): the real call first for a local path on a foreign directory
// descriptor (its success is the answer), otherwise and after its failure
// AlternateFS::Fstat.
[[nodiscard]] int FstatatBody(AlternateFS& context, int version, int dirfd, const char* path,
                              struct stat* record, int flags);

// statx(2) answered from FstatatBody's record: the requested mask without
// STATX_BTIME, plus STATX_TYPE and STATX_MODE; the birth time reports the
// modification time.
[[nodiscard]] int StatxBody(AlternateFS& context, int dirfd, const char* path, int flags,
                            unsigned mask, struct statx* record);

namespace tavo {

int XstatBody(AlternateFS* ctx, int ver, const char* path, struct stat* buf);
int LxstatBody(AlternateFS* ctx, int ver, const char* path, struct stat* buf);
int Xstat64Body(AlternateFS* ctx, int ver, const char* path, struct stat64* buf);
int Lxstat64Body(AlternateFS* ctx, int ver, const char* path, struct stat64* buf);
int FxstatBody(AlternateFS* ctx, int ver, int fd, struct stat* buf);
int Fxstat64Body(AlternateFS* ctx, int ver, int fd, struct stat64* buf);
int FxstatatBody(AlternateFS* ctx, int ver, int dirfd, const char* path, struct stat* buf,
                 int flags);
int Fxstatat64Body(AlternateFS* ctx, int ver, int dirfd, const char* path, struct stat64* buf,
                   int flags);
// statx: the kernel answers local paths; EINVAL (a mask or flag it
// rejects) is final there.
int StatxRouteBody(AlternateFS* ctx, int dirfd, const char* path, int flags, unsigned int mask,
                   struct statx* buf);

}  // namespace tavo
