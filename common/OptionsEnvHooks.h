// Connects the environment exports to the options layer: a program's change
// of TAVO_OPTIONS or of a debug variable reaches the primary options record.
// Call once at start-up, before the program runs; any thread afterwards.
#pragma once

void InstallOptionsEnvHooks();
