// Finding the spawn helper that runs a static program traced, and the
// environment without one variable. Both allocate; call them before a
// fork, never in a child between fork and exec.
#pragma once

#include <string>
#include <vector>

// The first executable of folder + "bin/internal/" + name, folder +
// "tools/" + name, folder + name; a name starting with "/" is the only
// candidate. Only absolute paths are candidates: a relative one would
// start whatever the current directory holds. Empty when none is found.
[[nodiscard]] std::string FindHelperProgram(const std::string& folder, const std::string& name);

// envp (null: the process environment) without the entries "name=...":
// envp itself when nothing is dropped, else out's data, null-terminated.
char* const* EnvWithout(std::vector<char*>& out, char* const* envp, const char* name);
