// Hooks through which the environment exports tell the options layer that
// the program changed a variable it cares about (TAVO_OPTIONS, TAVO_DEBUG
// and its kin). The options layer installs the table once at start-up;
// until then (and for every null member) the exports skip the hook.
// Lock-free reads; the table must live for the rest of the process.
#pragma once

#include <string>

struct EnvHooks {
  // TAVO_OPTIONS was set to text: applies it to the primary options record
  // (verbose, apply, delimiter " "); returns the text the variable should
  // hold instead, or an empty text to keep it.
  std::string (*applyOptionsText)(const char* text) = nullptr;
  // True for the names whose change reaches OnEnvChanged.
  bool (*isDebugEnvName)(const char* name) = nullptr;
  // A debug variable was set (value) or removed (value null).
  void (*onEnvChanged)(const char* name, const char* value) = nullptr;
  // Reload after unsetenv (name) or clearenv (name null).
  void (*reloadFromEnvironment)(const char* name) = nullptr;
  // The interception switch of the primary options record (0: on).
  int (*passThrough)() = nullptr;
};

void SetEnvHooks(const EnvHooks* hooks);
// The installed table, or null.
[[nodiscard]] const EnvHooks* GetEnvHooks();
