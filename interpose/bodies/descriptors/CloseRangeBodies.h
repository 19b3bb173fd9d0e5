// close_range and closefrom close descriptors without close, behind the
// descriptor table's back: the context drops the entries of what they
// closed, so a later local open that reuses a number is not taken for a
// cloud handle and a stream's closedir does not close someone else's file.
// Each body takes the context that serves the call (null: straight to the
// C library) and answers as the C library does, setting errno itself.
#pragma once

class AlternateFS;

namespace tavo {

int CloseRangeBody(AlternateFS* context, unsigned first, unsigned last, int flags) noexcept;
void ClosefromBody(AlternateFS* context, int lowest) noexcept;

}  // namespace tavo
