// The options that steer LogMessage: the debug level (loglevel) and the log
// file (logfile) of the primary options record. Before that record is
// built, CurrentLogOptions answers the defaults (level 0, no log file),
// which keep every LogMessage silent. A set it returns is never changed or
// freed, so a LogMessage may keep pointing into it while the options
// change. Any thread.
#pragma once

#include <string>

struct LogOptions {
  int debugLevel = 0;
  bool logToFile = false;
  std::string logFilePath;
};

// The process's current log options.
[[nodiscard]] const LogOptions& CurrentLogOptions();
