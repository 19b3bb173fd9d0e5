// pathconf, statvfs, statvfs64 and statfs: a local path is the C library's first;
// a cloud or rewritten path, and a local path the C library cannot answer
// (it may be one that only the router knows), go to the context. errno is
// as at entry when the context answers. Any thread.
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

}  // namespace tavo
