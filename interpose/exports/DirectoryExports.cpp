// The directory-stream family. While interception is on every stream is
// served from the context's listings (DirectoryStreams): a local directory
// read once through the real stream, a cloud directory or the virtual root
// through the back ends. The scandir family collects with the program's
// own allocator so the program frees the result with free.
#include <dirent.h>
#include <errno.h>

#include "interpose/bodies/directories/DirectoryBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT DIR* opendir(const char* path) try { return OpendirBody(ServingContext(), path); } TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT DIR* fdopendir(int fd) try { return FdopendirBody(ServingContext(), fd); } TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT struct dirent* readdir(DIR* dir) try { return ReaddirBody(ServingContext(), dir); } TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT struct dirent64* readdir64(DIR* dir) try { return Readdir64Body(ServingContext(), dir); } TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT int readdir_r(DIR* dir, struct dirent* entry, struct dirent** result) try {
  return ReaddirRBody(ServingContext(), dir, entry, result);
} TAVO_EXPORT_BOUNDARY(errno)
TAVO_EXPORT int readdir64_r(DIR* dir, struct dirent64* entry, struct dirent64** result) try {
  return Readdir64RBody(ServingContext(), dir, entry, result);
} TAVO_EXPORT_BOUNDARY(errno)
TAVO_EXPORT void rewinddir(DIR* dir) try { RewinddirBody(ServingContext(), dir); } TAVO_EXPORT_BOUNDARY()
TAVO_EXPORT void seekdir(DIR* dir, long location) try {
  SeekdirBody(ServingContext(), dir, location);
} TAVO_EXPORT_BOUNDARY()
TAVO_EXPORT long telldir(DIR* dir) try { return TelldirBody(ServingContext(), dir); } TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int dirfd(DIR* dir) try { return DirfdBody(ServingContext(), dir); } TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int closedir(DIR* dir) try { return ClosedirBody(ServingContext(), dir); } TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int scandir(const char* path, struct dirent*** list, ScandirFilter filter,
                        ScandirCompare compare) try {
  return ScandirBody(ServingContext(), path, list, filter, compare);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int scandir64(const char* path, struct dirent64*** list, Scandir64Filter filter,
                          Scandir64Compare compare) try {
  return Scandir64Body(ServingContext(), path, list, filter, compare);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int scandirat(int dirfd, const char* path, struct dirent*** list, ScandirFilter filter,
                          ScandirCompare compare) try {
  return ScandiratBody(ServingContext(), dirfd, path, list, filter, compare);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int scandirat64(int dirfd, const char* path, struct dirent64*** list,
                            Scandir64Filter filter, Scandir64Compare compare) try {
  return Scandirat64Body(ServingContext(), dirfd, path, list, filter, compare);
} TAVO_EXPORT_BOUNDARY(-1)
