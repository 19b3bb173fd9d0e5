#include "interpose/context/ContextHooks.h"

ContextHooks& GetContextHooks() {
  // Constant-initialised: usable from the library's earliest constructors.
  static constinit ContextHooks hooks;
  return hooks;
}
