// Names: removal, directory creation, rename, links and link reading. The
// C library serves local names; cloud and rewritten names, names relative
// to our directory descriptors, and names the C library cannot find go to
// the context's namespace back ends. Where a back end succeeds after a
// local attempt failed, the program's errno is put back as it was.
// Each body takes the context that serves the call (null: straight to the
// C library) and answers as the C library does, setting errno itself.
#pragma once

#include <sys/types.h>

class AlternateFS;

namespace tavo {

int UnlinkBody(AlternateFS* ctx, const char* path);
int RmdirBody(AlternateFS* ctx, const char* path);
int UnlinkatBody(AlternateFS* ctx, int dirfd, const char* path, int flags);
int RemoveBody(AlternateFS* ctx, const char* path);
int MkdirBody(AlternateFS* ctx, const char* path, mode_t mode);
int MkdiratBody(AlternateFS* ctx, int dirfd, const char* path, mode_t mode);
// Special files: made by the C library where the name resolves to a local
// folder (relative names against the virtual working directory). In a
// cloud folder a regular file is made as an exclusive create makes it
// (EEXIST when the name is taken); fifos, devices and sockets cannot be
// held there and answer EPERM, as a file system without special files
// does.
int MknodBody(AlternateFS* ctx, const char* path, mode_t mode, dev_t dev);
int MknodatBody(AlternateFS* ctx, int dirfd, const char* path, mode_t mode, dev_t dev);
int RenameBody(AlternateFS* ctx, const char* from, const char* to);
int RenameatBody(AlternateFS* ctx, int oldDirfd, const char* from, int newDirfd, const char* to);
int Renameat2Body(AlternateFS* ctx, int oldDirfd, const char* from, int newDirfd, const char* to,
                  unsigned int flags);
int LinkBody(AlternateFS* ctx, const char* from, const char* to);
int LinkatBody(AlternateFS* ctx, int oldDirfd, const char* from, int newDirfd, const char* to,
               int flags);
int SymlinkBody(AlternateFS* ctx, const char* target, const char* linkPath);
int SymlinkatBody(AlternateFS* ctx, const char* target, int dirfd, const char* linkPath);
ssize_t ReadlinkBody(AlternateFS* ctx, const char* path, char* buf, size_t size);
ssize_t ReadlinkatBody(AlternateFS* ctx, int dirfd, const char* path, char* buf, size_t size);
ssize_t ReadlinkChkBody(AlternateFS* ctx, const char* path, char* buf, size_t size, size_t buflen);
ssize_t ReadlinkatChkBody(AlternateFS* ctx, int dirfd, const char* path, char* buf, size_t size,
                          size_t buflen);

}  // namespace tavo
