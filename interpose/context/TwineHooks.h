// The Twine hooks of the context: building a configured folder's manager
// and file system (at start-up and again in a fork child), putting the
// file system into the router's Twine slot, stopping the manager at exit,
// and telling Twine file objects apart. Installed once, before the
// context is built.
#pragma once

void InstallTwineHooks();
