// pathconf, statvfs, statvfs64, statfs and statfs64, over FileSystemQueryBodies.h.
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
