// Switching the test back ends on and off. The option tag "debugtest"
// ("+debugtest" / "-debugtest" in TAVO_OPTIONS) reaches this through the
// option hook enableTestFileSystems, which the interposition context
// installs with its own router and its permission for test back ends.
// Switching on the first time creates "testLocal", "testMinLocal" and
// "testCacheLocal" in the router; switching off keeps them but disables
// the schemes, so their paths go to the local back end unchanged.
// Runs where the router's setters may run (start-up, option changes).
#pragma once

class SelectClientFSImpl;

// Does nothing unless `allowed`.
void EnableTestFileSystems(SelectClientFSImpl& router, bool allowed, bool on);

// Installs the option hook so that "debugtest" switches the test back ends
// of `router` (with permission `allowed`); null uninstalls it. The router
// must outlive the installation.
void InstallTestFileSystemSwitch(SelectClientFSImpl* router, bool allowed);
