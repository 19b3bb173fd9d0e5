// close_range and closefrom close descriptors without close, behind the
// descriptor table's back: the context drops the entries of what they
// closed, so a later local open that reuses a number is not taken for a
// cloud handle and a stream's closedir does not close someone else's file.
#include <unistd.h>

#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/GlobalContext.h"
#include "libc/RealFunctions.h"

extern "C" {

__attribute__((visibility("default"))) int close_range(unsigned first, unsigned last,
                                                      int flags) noexcept {
  AlternateFS* context = PrimaryPassThrough() == 0 ? GetAlternateFS() : nullptr;
  if (!context) return real_close_range(first, last, flags);
  return context->CloseRange(first, last, flags);
}

__attribute__((visibility("default"))) void closefrom(int lowest) noexcept {
  AlternateFS* context = PrimaryPassThrough() == 0 ? GetAlternateFS() : nullptr;
  if (context) {
    context->Closefrom(lowest);
    return;
  }
  real_closefrom(lowest);
}

}  // extern "C"
