// CityHash64 in its CityHash 1.0.3 form (the one that still uses the fourth
// constant 0xc949d7c7509e6557). Inode numbers of routed paths are built from
// it, so its values must never change: 1.1 and later give other numbers.
// Pure function; thread-safe; no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t CityHash64(const char* data, size_t length);
