// Names: removal, directory creation, rename, links and link reading. The
// C library serves local names; cloud and rewritten names, names relative
// to our directory descriptors, and names the C library cannot find go to
// the context's namespace back ends. Where a back end succeeds after a
// local attempt failed, the program's errno is put back as it was.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "interpose/bodies/attributes/NamespaceBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT int unlink(const char* path) try { return UnlinkBody(ServingContext(), path); } TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int rmdir(const char* path) try { return RmdirBody(ServingContext(), path); } TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int unlinkat(int dirfd, const char* path, int flags) try {
  return UnlinkatBody(ServingContext(), dirfd, path, flags);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int remove(const char* path) try { return RemoveBody(ServingContext(), path); } TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int mkdir(const char* path, mode_t mode) try {
  return MkdirBody(ServingContext(), path, mode);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int mkdirat(int dirfd, const char* path, mode_t mode) try {
  return MkdiratBody(ServingContext(), dirfd, path, mode);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int mknod(const char* path, mode_t mode, dev_t dev) try {
  return MknodBody(ServingContext(), path, mode, dev);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) try {
  return MknodatBody(ServingContext(), dirfd, path, mode, dev);
} TAVO_EXPORT_BOUNDARY(-1)
// A fifo is the special file of that type, as the C library makes it.
TAVO_EXPORT int mkfifo(const char* path, mode_t mode) try {
  return MknodatBody(ServingContext(), AT_FDCWD, path, S_IFIFO | (mode & ~S_IFMT), 0);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int mkfifoat(int dirfd, const char* path, mode_t mode) try {
  return MknodatBody(ServingContext(), dirfd, path, S_IFIFO | (mode & ~S_IFMT), 0);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int rename(const char* from, const char* to) try {
  return RenameBody(ServingContext(), from, to);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int renameat(int oldDirfd, const char* from, int newDirfd, const char* to) try {
  return RenameatBody(ServingContext(), oldDirfd, from, newDirfd, to);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int renameat2(int oldDirfd, const char* from, int newDirfd, const char* to,
                          unsigned int flags) try {
  return Renameat2Body(ServingContext(), oldDirfd, from, newDirfd, to, flags);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int link(const char* from, const char* to) try {
  return LinkBody(ServingContext(), from, to);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int linkat(int oldDirfd, const char* from, int newDirfd, const char* to, int flags) try {
  return LinkatBody(ServingContext(), oldDirfd, from, newDirfd, to, flags);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int symlink(const char* target, const char* linkPath) try {
  return SymlinkBody(ServingContext(), target, linkPath);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int symlinkat(const char* target, int dirfd, const char* linkPath) try {
  return SymlinkatBody(ServingContext(), target, dirfd, linkPath);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT ssize_t readlink(const char* path, char* buf, size_t size) try {
  return ReadlinkBody(ServingContext(), path, buf, size);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) try {
  return ReadlinkatBody(ServingContext(), dirfd, path, buf, size);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT ssize_t __readlink_chk(const char* path, char* buf, size_t size, size_t buflen) try {
  return ReadlinkChkBody(ServingContext(), path, buf, size, buflen);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT ssize_t __readlinkat_chk(int dirfd, const char* path, char* buf, size_t size,
                                     size_t buflen) try {
  return ReadlinkatChkBody(ServingContext(), dirfd, path, buf, size, buflen);
} TAVO_EXPORT_BOUNDARY(-1)
