// LogMessage: messages chosen by the option string's debug level, separate
// from the CloudLog. Text goes to standard error as formatted and, when a log
// file is configured, appended to it behind a "%F@%T:pid:" UTC stamp; the
// file is opened for every message so several processes can share it. A log
// path that could not be opened is remembered and not tried again while the
// option names it. Build one on the stack per message, from
// CurrentLogOptions() (the primary options record); any thread.
#pragma once

#include <cstdarg>

#include "common/LogOptions.h"

struct LogTargets {
  bool toStderr = false;
  bool toFile = false;
};

// Standard error when the debug level is at least `level`; the file when the
// log-file switch is on and the path is set and has not failed before.
[[nodiscard]] LogTargets GetLogTargets(const LogOptions& options, int level);
// Whether a message at `level` would go anywhere; test before building one.
[[nodiscard]] bool DebugLevelAtLeast(const LogOptions& options, int level);

class LogMessage {
 public:
  LogMessage(const LogOptions& options, int level);
  virtual ~LogMessage() = default;

  // Writes the message as given (no newline is added) to the enabled
  // targets. Write errors are ignored.
  LogMessage& Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  const std::string* path_;  // the options' own string, not a copy
  bool toStderr_;
  bool toFile_;
};
