// The services of preload that the engine uses in place of its own copies:
// the table preload handed to the entry. Set once, by the entry, before any
// back end is made; read from any thread afterwards.
#pragma once

#include "clientfs/CloudEngine.h"

void SetEngineHost(const CloudEngineHost& host);
[[nodiscard]] const CloudEngineHost& EngineHost();
