#include "interpose/bodies/descriptors/CloseRangeBodies.h"

#include <unistd.h>

#include "common/GlobalOptions.h"
#include "interpose/bodies/NullArgs.h"
#include "interpose/context/AlternateFS.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {}  // namespace

int CloseRangeBody(AlternateFS* context, unsigned first, unsigned last, int flags) noexcept {
  if (!context) return real_close_range(first, last, flags);
  return context->CloseRange(first, last, flags);
}

void ClosefromBody(AlternateFS* context, int lowest) noexcept {
  if (context) {
    context->Closefrom(lowest);
    return;
  }
  real_closefrom(lowest);
}

}  // namespace tavo
