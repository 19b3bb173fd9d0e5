// The tracer's side of a launched child's start messages, up to the point
// where the child's exec has succeeded under tracing: what the child said
// before its exec and whether the tracer must now wait for its first stop.
// Runs on the tracer thread; prints the child's failed tracing requests on
// standard error.
#pragma once

#include <stdint.h>

#include "interpose/ptrace/TriggerPipe.h"

// AndListen bits that set the time allowed for each message.
inline constexpr uint32_t kAwaitLong = 0x2000;     // 60 s instead of 2 s
inline constexpr uint32_t kAwaitForever = 0x4000;  // no limit

// The results of a start that does not end in a traced exec.
inline constexpr int kStartTimedOut = -11;
inline constexpr int kStartNotTraced = -12;
inline constexpr int kStartClosedEarly = -13;
inline constexpr int kStartRefused = -14;
inline constexpr int kStartClosedAfterStart = -15;

struct StartOutcome {
  // 0: the child execed under tracing (the pipe closed at the exec); its
  // first stop follows. Otherwise one of the codes above, or -1 with
  // execErrno when the child ended its tries after a failed exec.
  int result = 0;
  int execErrno = 0;
  bool seccomp = false;  // the child installed its filter
};

// What the tracer looks after while it waits for a message: the child's
// stops and ends, which the program's waits must see meanwhile. A program
// may stop its child as soon as the launch returns, and a stopped child
// sends nothing.
class StartWatch {
 public:
  // Takes what the child reported since the last call; whether it is
  // stopped now. Time spent stopped does not count against the limit.
  virtual bool ChildStopped() = 0;

 protected:
  ~StartWatch() = default;
};

// Reads the messages from pipe (read end selected). onFailedExec runs for
// each failed exec the child reports, before it tries again; watch, when
// given, runs between short waits.
[[nodiscard]] StartOutcome ReadStartMessages(TriggerPipe& pipe, uint32_t andListen,
                                             void (*onFailedExec)() = nullptr,
                                             StartWatch* watch = nullptr);
