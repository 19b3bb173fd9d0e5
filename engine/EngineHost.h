// The table of preload's shared state that the engine calls through. Set
// once, by the entry, before any back end is made; read from any thread
// afterwards.
#pragma once

#include "clientfs/CloudEngine.h"

// Takes preload's table: 0, or EPROTO when it is not this build's.
[[nodiscard]] int SetEngineHost(const CloudEngineHost& host);
[[nodiscard]] const CloudEngineHost& EngineHost();
