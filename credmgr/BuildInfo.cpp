/*
 * Supplies the revision string chosen at compile time, nine zeros by default.
 */
#include "credmgr/Commands.h"

#ifndef TAVO_BUILD_HASH
#define TAVO_BUILD_HASH "000000000"
#endif

namespace tavo::credmgr {

const char* BuildHash() { return TAVO_BUILD_HASH; }

}  // namespace tavo::credmgr
