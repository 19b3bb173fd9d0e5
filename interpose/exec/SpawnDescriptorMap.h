// SpawnDescriptorMap: which descriptors of a program that posix_spawn
// started are copies, made by the spawn's file actions, of cloud
// descriptors of its parent under other numbers. The parent exports its
// cloud descriptors under its own numbers; the started program finds the
// record of its descriptor n under the parent's number the map gives.
//
// The map travels in the program's environment as
// "__TAVO_SPAWN_FDS__=<parent pid> <n>:<parent's number> ...". It speaks
// only for the children of that parent: a program that the child starts
// in turn inherits the text but has another parent, and ignores it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

inline constexpr char kSpawnDescriptorMapName[] = "__TAVO_SPAWN_FDS__";

// The environment entry ("NAME=value") for the children of parent.
[[nodiscard]] std::string FormatSpawnDescriptorMap(pid_t parent, const std::map<int, int>& copies);
// The map a value gives a process whose parent is parent: empty for a
// null value, another parent's map, or text that does not read as one.
[[nodiscard]] std::map<int, int> ParseSpawnDescriptorMap(const char* value, pid_t parent);
