// The process's file-creation mask, read without changing it, so that no
// other thread ever sees a different mask. Safe on any thread.
#pragma once

#include <sys/types.h>

// From /proc/self/status; umask's own round trip when that cannot be read.
[[nodiscard]] mode_t CurrentUmask();
