// The context's fork handlers register between the environment map's
// (priority 200) and the construction of the context (210), and so before
// the statics' handlers, which register from a default-priority
// initialiser. See interpose/context/ForkHandlers.h for why that order.
#include "interpose/context/ForkHandlers.h"

namespace {
__attribute__((constructor(207))) void RegisterContextForkHandlers() {
  RegisterAlternateFSForkHandlers();
}
}  // namespace
