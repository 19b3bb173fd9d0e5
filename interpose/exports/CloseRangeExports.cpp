// close_range and closefrom close descriptors without close, behind the
// descriptor table's back: the context drops the entries of what they
// closed, so a later local open that reuses a number is not taken for a
// cloud handle and a stream's closedir does not close someone else's file.
#include <unistd.h>

#include "interpose/bodies/descriptors/CloseRangeBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT int close_range(unsigned first, unsigned last, int flags) try {
  return CloseRangeBody(ServingContext(), first, last, flags);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT void closefrom(int lowest) try { ClosefromBody(ServingContext(), lowest); } TAVO_EXPORT_BOUNDARY()
