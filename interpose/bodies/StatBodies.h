// The fstatat and statx bodies that the stat family and syscall share: the
// C library answers local paths and foreign descriptors, the context's stat
// back end everything else. The caller has already probed the pointers.
// Set errno on failure; safe on any thread.
#pragma once

#include <sys/stat.h>

class AlternateFS;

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
