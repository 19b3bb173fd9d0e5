// pathconf, statvfs, statvfs64, statfs and statfs64, and their descriptor
// forms fstatvfs, fstatvfs64, fstatfs and fstatfs64, over
// FileSystemQueryBodies.h.
#include "interpose/bodies/attributes/FileSystemQueryBodies.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT long pathconf(const char* path, int name) try {
  return PathconfBody(GetAlternateFS(), path, name);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int statvfs(const char* path, struct statvfs* buf) try {
  return StatvfsBody(GetAlternateFS(), path, buf);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int statvfs64(const char* path, struct statvfs64* buf) try {
  return Statvfs64Body(GetAlternateFS(), path, buf);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int statfs(const char* path, struct statfs* buf) try {
  return StatfsBody(GetAlternateFS(), path, buf);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int statfs64(const char* path, struct statfs64* buf) try {
  return StatfsBody(GetAlternateFS(), path, reinterpret_cast<struct statfs*>(buf));
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int fstatvfs(int fd, struct statvfs* buf) {
  return FstatvfsBody(GetAlternateFS(), fd, buf);
}

TAVO_EXPORT int fstatvfs64(int fd, struct statvfs64* buf) {
  return Fstatvfs64Body(GetAlternateFS(), fd, buf);
}

TAVO_EXPORT int fstatfs(int fd, struct statfs* buf) {
  return FstatfsBody(GetAlternateFS(), fd, buf);
}

TAVO_EXPORT int fstatfs64(int fd, struct statfs64* buf) {
  return FstatfsBody(GetAlternateFS(), fd, reinterpret_cast<struct statfs*>(buf));
}
