// The compact map form of internal attribute values: items separated by
// ";", each a one-character key, ":" and a value (a number, or any text
// without ";"). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// Entries in key order, those whose value is 0 left out.
[[nodiscard]] std::string FormatCharNumberMap(const std::map<char, uint64_t>& map);
// Sets one entry per item "c:number" (any base prefix, non-zero, ending at
// ";" or the end). The number of entries set, or minus the number of bad
// items when none was set; empty items are skipped, null text gives 0.
int ParseCharNumberMap(std::map<char, uint64_t>& map, const char* text);
// The same with any text up to ";" as the value; length 0 means up to the
// terminating NUL.
int ParseCharStringMap(std::map<char, std::string>& map, const char* text, size_t length);
