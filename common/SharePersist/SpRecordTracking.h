// Diagnostics around records: which paths are tracked (every path when the
// log admits DIAG, else the TAVO_TRACK_DIR_OBJECT patterns that the
// metadata cache loads and hands over), record dumps, the path check with
// its backtrace, and printable paths. Thread-safe; logs through the log.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct SpRecordBase;

// Patterns: "*x" matches paths ending in x, "x*" paths starting with x,
// anything else the exact path.
void SetTrackedPathPatterns(std::vector<std::string> patterns);
[[nodiscard]] bool IsTrackedPath(const char* path);
// Dumps the record when its path is tracked. Called on every record read,
// so an untracked record costs no copy of its path.
void TrackRecord(const SpRecordBase* record, unsigned operationBits, const char* caller);
// Hidden-folder markers ("." U+FBF80) become ".<U>", other high bytes "!".
[[nodiscard]] std::string MakePrintablePath(const char* path);
// Reports, on standard error, a path that is neither absolute, nor
// "scheme://bucket...", nor a scheme's root "scheme://"; the backtrace
// goes to the log at the debug level.
void CheckRecordPath(const char* path, const char* caller);
// Frames of the calling thread through the log at level, when the log
// admits it; raw addresses when they cannot be named. Never ends the
// process.
void LogBacktrace(int level);
