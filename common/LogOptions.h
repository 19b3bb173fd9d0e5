// The options that steer LogMessage: the debug level of the option string
// and its log file. The options record owns the real values; until it is
// wired in, CurrentLogOptions answers the defaults (level 0, no log file),
// which keep every LogMessage silent. Read-only after set-up; any thread.
#pragma once

#include <string>

struct LogOptions {
  int debugLevel = 0;
  bool logToFile = false;
  std::string logFilePath;
};

// The process's current log options.
[[nodiscard]] const LogOptions& CurrentLogOptions();
