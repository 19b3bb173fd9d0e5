// The names the environment interposers test before they call the option
// hooks of GlobalOptions (OnEnvChanged, ReloadFromEnvironment,
// ApplyOptionsText), and the helper that applies a variable as an option
// text. Pure functions apart from ApplyOptionsFromEnvVar; any thread.
#pragma once

struct GlobalOptions;

// True for exactly "TAVO_OPTIONS".
[[nodiscard]] bool IsOptionsEnvName(const char* name);
// True for "TAVO_DEBUG", "PWD" and "QK_TLS_DEBUG".
[[nodiscard]] bool IsDebugEnvName(const char* name);
// For an environment entry "TAVO_OPTIONS=value": a pointer to the value
// inside the entry; null for any other entry.
[[nodiscard]] const char* IsOptionsAssignment(const char* entry);

// Applies the variable's current value as an option text (apply on,
// delimiter " "); false when the variable is not set.
bool ApplyOptionsFromEnvVar(GlobalOptions& rec, const char* name, bool verbose);
