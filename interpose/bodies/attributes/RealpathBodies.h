// Canonical paths. Cloud and rewritten paths, and local paths the C
// library cannot resolve, get the context's canonical text (cloud paths in
// their virtual-root form). A result allocated here comes from the C
// library's malloc, since the program releases it with free.
// Each body takes the context that serves the call (null: straight to the
// C library) and answers as the C library does, setting errno itself.
#pragma once

#include <stddef.h>

class AlternateFS;

namespace tavo {

char* RealpathBody(AlternateFS* ctx, const char* path, char* resolved);
char* RealpathChkBody(AlternateFS* ctx, const char* path, char* resolved, size_t resolvedlen);
char* CanonicalizeFileNameBody(AlternateFS* ctx, const char* path);

}  // namespace tavo
