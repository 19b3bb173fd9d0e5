// The two handler interfaces that a PTraceDispatcher calls at a stop of a
// traced program: system-call handlers and process-event (fork/kill)
// handlers. Handlers are shared: one may sit under several keys. They run
// on the tracer thread while the tracee is stopped.
#pragma once

#include "interpose/ptrace/PTraceDispatcher.h"

class SysCallHandlerBase {
 public:
  virtual ~SysCallHandlerBase() = default;
  // True to go on with the next handler of this stop.
  virtual bool OnSysCall(PTraceDispatcher::SysCallListIterator& stop) = 0;
  // True to be called through ExtraNotify when the call returns.
  virtual bool ExtraResult() { return false; }
  virtual void ExtraNotify(PTraceDispatcher::SysCallListIterator&) {}
};

class ForkKillHandler {
 public:
  virtual ~ForkKillHandler() = default;
  // True to go on with the next handler of this event.
  virtual bool OnForkKill(PTraceDispatcher::ForkKillListIterator& event) = 0;
};
