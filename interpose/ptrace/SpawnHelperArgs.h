// The command line of the spawn helper, the static program through which a
// traced posix_spawn starts its program: the spawn's argv[0] (what the
// program's parent shows), the number of the inherited write end of the
// start pipe, the exec kind, the flags it traces with, the program, then
// the spawn's own argument vector from its argv[0] on. The preload side
// builds it; the helper reads it back.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

// The helper's program name, looked for under the installation.
inline constexpr char kSpawnHelperName[] = "static_ptcs";
inline std::string SpawnHelperName() { return kSpawnHelperName; }

// The flags the helper traces with: the caller's, without "only when the
// preload cannot serve" (the caller decided that) and with "the launching
// process waits" (the helper's exec is the program).
[[nodiscard]] uint32_t SpawnHelperFlags(uint32_t andListen);

// Null-terminated; its numbers' texts live in texts.
[[nodiscard]] std::vector<char*> SpawnHelperArguments(std::deque<std::string>& texts,
                                                      char* const* argv, int writeFd,
                                                      uint32_t andListen, const char* program);

struct SpawnHelperRequest {
  int writeFd = -1;
  uint32_t kind = 0;
  uint32_t andListen = 0;
  const char* program = nullptr;
  char* const* argv = nullptr;  // the program's own, null-terminated
};

// False when the command line is not one SpawnHelperArguments builds.
[[nodiscard]] bool ParseSpawnHelperArguments(int argc, char* const* argv,
                                             SpawnHelperRequest* request);
