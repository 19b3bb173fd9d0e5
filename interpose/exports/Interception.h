// The interception switch that every exported interposer tests first: while
// it answers false, an export calls its real_ stub with its arguments
// unchanged. Interception is off until the interposition context has loaded
// its options (the options record's interception byte is 1 at load), off
// while the options say so, and off again from the exit step on.
#pragma once

#include "common/GlobalOptions.h"

namespace tavo {

inline bool InterceptionActive() { return PrimaryPassThrough() == 0; }

}  // namespace tavo
