// Access checks. The C library answers first; when it refuses, the
// context computes the answer from the stat record of the path (cloud
// objects keep their owner, group and mode in their metadata).
// Each body takes the context that serves the call (null: straight to the
// C library) and answers as the C library does, setting errno itself.
#pragma once

#include <sys/types.h>

class AlternateFS;

namespace tavo {

int AccessBody(AlternateFS* ctx, const char* path, int mode);
int EaccessBody(AlternateFS* ctx, const char* path, int mode);
int FaccessatBody(AlternateFS* ctx, int dirfd, const char* path, int mode, int flags);

}  // namespace tavo
