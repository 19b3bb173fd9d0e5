// Every function-local static of preload, the C++ runtime linked into it
// included, goes through the fork-safe guards. The entries are not
// exported: the program's own statics keep its C++ runtime's guards.
#include "tools/singletons/CxaGuardEntries.h"

namespace {
// The statics' fork handlers register after the environment map's and the
// interposition context's (both registered from earlier constructors), so
// that their prepare handler runs first and their child handler last.
struct InstallStatics {
  InstallStatics() { tavo::singletons::InstallStaticsForkHandlers(); }
} g_install_statics;
}  // namespace
