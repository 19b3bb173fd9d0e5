/*
 * Registers the three test back ends in a router and turns their schemes on or off. The option
 * hook takes no context, so InstallTestFileSystemSwitch stores the router and permission that
 * SwitchInstalledRouter later passes to EnableTestFileSystems.
 */
#include "clientfs/TestFileSystems.h"

#include <memory>

#include "clientfs/SelectClientFSImpl.h"
#include "clientfs/TestLocalClientFS.h"
#include "common/OptionHooks.h"

namespace {

// The hook table holds plain function pointers; the installed router and
// permission live here. Written only where options are installed.
SelectClientFSImpl* g_router = nullptr;
bool g_allowed = false;

void SwitchInstalledRouter(bool on) {
  if (g_router) EnableTestFileSystems(*g_router, g_allowed, on);
}

}  // namespace

void EnableTestFileSystems(SelectClientFSImpl& router, bool allowed, bool on) {
  if (!allowed) return;
  // The three schemes are added together, so testing for the first stands for all; switching on
  // again reuses the back ends already there.
  if (on && !router.ContainsScheme("testLocal")) {
    router.AddSchemeIfAbsent(std::make_unique<TestWrapLocalClientFS>());
    router.AddSchemeIfAbsent(std::make_unique<TestMinWrapLocalClientFS>());
    router.AddSchemeIfAbsent(std::make_unique<TestCacheWrapLocalClientFS>());
  }
  for (const char* scheme : {"testLocal", "testMinLocal", "testCacheLocal"})
    router.SetSchemeEnabled(scheme, on);
}

void InstallTestFileSystemSwitch(SelectClientFSImpl* router, bool allowed) {
  g_router = router;
  g_allowed = allowed;
  GetOptionHooks().enableTestFileSystems = router ? SwitchInstalledRouter : nullptr;
}
