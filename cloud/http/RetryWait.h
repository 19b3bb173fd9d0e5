// The wait between two attempts of a call: sleeps in short slices and
// stops early when the call's continue callback says it is no longer
// wanted. Runs on the calling thread.
#pragma once

#include <chrono>

#include "cloud/http/HttpTypes.h"

namespace tavo::http {

// False when keepGoing stopped the wait (the call was cancelled).
bool WaitWhileWanted(std::chrono::milliseconds d, const ContinueFn& keepGoing);

}  // namespace tavo::http
