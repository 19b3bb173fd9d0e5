// Minimal environment map: reads straight from the C library's environment.
// The full map (private copy, exec environments, fork handling) replaces it
// behind the same interface.
#include "common/EnvMap.h"

#include "interpose/runtime/RealFunctions.h"

const char* GetEnv(const char* name) { return real_getenv(name); }
