// Local stand-ins for runtime services that other engineers are building in
// parallel. Each is the smallest form the store needs; on merge they switch
// over to the real ones (the cache-home option of GlobalOptions,
// GetCacheHomeDir of the folder services).
#pragma once

#include <string>

// Stand-in for the options' cache-home folder list ("/tavodb/;/dev/shm/"
// by default). The pointer is borrowed; the setter is what the runtime
// settings call.
const char* StoreStandInCacheHomeList();
void StoreStandInSetCacheHomeList(const char* list);

// Stand-in for GetCacheHomeDir: $XDG_CACHE_HOME/tavo/, else
// $HOME/.cache/tavo/, else "/tmp/tavo/"; always ends in '/'.
std::string StoreStandInCacheHomeDir();
