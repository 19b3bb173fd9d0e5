// File times. Seconds (utime) and microseconds (utimes and siblings) are
// turned into (seconds, nanoseconds) pairs; a null time pointer stays null,
// which sets both times to now. Local paths and foreign descriptors reach
// the C library; cloud paths, our descriptors and failed local attempts go
// to AlternateFS::Utimens.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <utime.h>

#include "interpose/bodies/attributes/TimesBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT int utime(const char* path, const struct utimbuf* times) try {
  return UtimeBody(ServingContext(), path, times);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int utimes(const char* path, const struct timeval* times) try {
  return UtimesBody(ServingContext(), path, times);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int lutimes(const char* path, const struct timeval* times) try {
  return LutimesBody(ServingContext(), path, times);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int futimes(int fd, const struct timeval* times) try {
  return FutimesBody(ServingContext(), fd, times);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int futimens(int fd, const struct timespec times[2]) try {
  return FutimensBody(ServingContext(), fd, times);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int futimesat(int dirfd, const char* path, const struct timeval* times) try {
  return FutimesatBody(ServingContext(), dirfd, path, times);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) try {
  return UtimensatBody(ServingContext(), dirfd, path, times, flags);
} TAVO_EXPORT_BOUNDARY(-1)
