// File times. Seconds (utime) and microseconds (utimes and siblings) are
// turned into (seconds, nanoseconds) pairs; a null time pointer stays null,
// which sets both times to now. Local paths and foreign descriptors reach
// the C library; cloud paths, our descriptors and failed local attempts go
// to AlternateFS::Utimens.
// Each body takes the context that serves the call (null: straight to the
// C library) and answers as the C library does, setting errno itself.
#pragma once

#include <sys/time.h>
#include <time.h>
#include <utime.h>

class AlternateFS;

namespace tavo {

int UtimeBody(AlternateFS* ctx, const char* path, const struct utimbuf* times);
int UtimesBody(AlternateFS* ctx, const char* path, const struct timeval* times);
int LutimesBody(AlternateFS* ctx, const char* path, const struct timeval* times);
int FutimesBody(AlternateFS* ctx, int fd, const struct timeval* times);
int FutimensBody(AlternateFS* ctx, int fd, const struct timespec times[2]);
int FutimesatBody(AlternateFS* ctx, int dirfd, const char* path, const struct timeval* times);
int UtimensatBody(AlternateFS* ctx, int dirfd, const char* path, const struct timespec times[2],
                  int flags);

}  // namespace tavo
