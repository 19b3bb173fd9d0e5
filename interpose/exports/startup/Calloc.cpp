// The exported calloc: the only allocation function preload exports. dlsym
// calls calloc, so it must be served while preload resolves its table.
#include "interpose/exports/Export.h"
#include "libc/Resolver.h"

TAVO_EXPORT void* calloc(size_t count, size_t size) {
  return tavo::real::InterposedCalloc(count, size);
}

// preload's own calloc, for the bootstrap to tell it from a program's.
extern "C" __attribute__((visibility("hidden"), alias("calloc"), copy(calloc))) void* TavoOwnCalloc(size_t,
                                                                                     size_t);
