// The context's fork handlers register between the environment map's
// (priority 200) and the construction of the context (210), and so before
// the statics' handlers; the memory-map engine's follow at 208, which register from a default-priority
// initialiser. See interpose/context/ForkHandlers.h for why that order.
#include "interpose/context/ForkHandlers.h"
#include "interpose/context/mmap/CloudMmap.h"

namespace {
__attribute__((constructor(207))) void RegisterContextForkHandlers() {
  RegisterAlternateFSForkHandlers();
}

// After the context's: its prepare runs first (handlers prepare in reverse
// order), writing the mappings back while the context still serves, and
// the child's runs after the context's child handler.
__attribute__((constructor(208))) void RegisterMemoryMapForkHandlers() {
  tavo::RegisterMmapForkHandlers();
}
}  // namespace
