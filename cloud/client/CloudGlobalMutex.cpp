#include "cloud/client/CloudGlobalMutex.h"

namespace {

// Constant-initialised, so it exists before any constructor runs and needs
// no guard of a function-local static.
constinit std::mutex cloudGlobalMutex;

}  // namespace

std::mutex& GetCloudGlobalMutex() { return cloudGlobalMutex; }
