// Sub-option texts of the `debug` and `tracestatic` tags (and TAVO_DEBUG):
// words such as "log+stacktrace-holduid=5" that set and clear bits of a
// flags word and may run an action (hold for a debugger, install the crash
// reporter). Runs on the thread that applies the options; the tables are
// constant data.
#pragma once

#include <cstdint>
#include <string_view>

struct GlobalOptions;

enum class SubOptionTable { Debug, TraceStatic };

// Delimiters between sub-option words.
inline constexpr const char* kSubOptionDelimiters = "+-,; \n=";

// Parses `text` into `flags`. An empty text applies the table's "+" entry as
// the whole word ("="). Errors are printed when verbose; `optionName` and
// the text appear in them.
void ParseSubOptions(SubOptionTable table, const char* text, int32_t& flags, GlobalOptions& rec,
                     bool verbose, const char* optionName, const char* delimiters);

// Applies one entry with operator '+', '-' or '=' (the flag forms use the
// "+" entry with '=' and the "-" entry). Returns false with `*error` set to
// the entry's error text when the entry refuses.
bool ApplySubOption(SubOptionTable table, std::string_view name, char op, std::string_view arg,
                    bool hasArg, int32_t& flags, GlobalOptions& rec, const char** error);

// Installs the crash reporter (through its hook) the first time it is asked.
void InstallCrashReporterOnce();
