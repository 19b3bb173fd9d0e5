// How preload defines an exported C function, and the context it hands to
// the body. C linkage and default visibility (everything else in preload is
// hidden); the version script generated from exports.list decides what is
// actually exported.
#pragma once

#include "common/GlobalOptions.h"
#include "interpose/bodies/CallBoundary.h"
#include "interpose/context/GlobalContext.h"

#define TAVO_EXPORT extern "C" __attribute__((visibility("default")))

// The boundary of an export, closing its function-try-block
// (TAVO_CALL_BOUNDARY, with its rules):
//
//   TAVO_EXPORT int chmod(const char* path, mode_t mode) try {
//     return ChmodBody(ServingContext(), path, mode);
//   } TAVO_EXPORT_BOUNDARY(-1)
//
// The hot descriptor and path calls (open, close, read, write, stat and
// their kin) have the boundary on the body's step that makes the C
// library's call, and their exports have none: an export then ends in a
// jump to its body, and no frame of the export is live while the kernel
// runs (each such frame costs a mispredicted return after the system
// call). Such an export does nothing that may throw before the jump.
#define TAVO_EXPORT_BOUNDARY(...) TAVO_CALL_BOUNDARY(__VA_ARGS__)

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
