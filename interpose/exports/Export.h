// How preload defines an exported C function, and the context it hands to
// the body. C linkage and default visibility (everything else in preload is
// hidden); the version script generated from exports.list decides what is
// actually exported.
#pragma once

#include "common/GlobalOptions.h"
#include "interpose/context/GlobalContext.h"

#define TAVO_EXPORT extern "C" __attribute__((visibility("default")))

namespace tavo {

// The interception switch: while it answers false, an export calls its
// real_ stub with its arguments unchanged. Interception is off until the
// interposition context has loaded its options (the options record's
// interception byte is 1 at load), off while the options say so, and off
// again from the exit step on.
inline bool InterceptionActive() { return PrimaryPassThrough() == 0; }

}  // namespace tavo

// The context that serves an export's call while interception is on; null
// (the body passes the call straight to the C library) while it is off.
inline AlternateFS* ServingContext() {
  return tavo::InterceptionActive() ? GetAlternateFS() : nullptr;
}
