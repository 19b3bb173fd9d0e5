// pathconf, statvfs, statvfs64 and statfs: a local path is the C library's first;
// a cloud or rewritten path, and a local path the C library cannot answer
// (it may be one that only the router knows), go to the context.
// fstatvfs, fstatvfs64 and fstatfs: a descriptor of ours goes to the
// context, any other to the C library. errno is as at entry when the
// context answers. Any thread; nothing throws.
#pragma once

#include <sys/statfs.h>
#include <sys/statvfs.h>

class AlternateFS;

namespace tavo {

long PathconfBody(AlternateFS* context, const char* path, int name);
int StatvfsBody(AlternateFS* context, const char* path, struct statvfs* record);
int Statvfs64Body(AlternateFS* context, const char* path, struct statvfs64* record);
// statfs and statfs64 (one layout on x86-64).
int StatfsBody(AlternateFS* context, const char* path, struct statfs* record);
int FstatvfsBody(AlternateFS* context, int fd, struct statvfs* record);
int Fstatvfs64Body(AlternateFS* context, int fd, struct statvfs64* record);
// fstatfs and fstatfs64 (one layout on x86-64).
int FstatfsBody(AlternateFS* context, int fd, struct statfs* record);

}  // namespace tavo
