#include "interpose/ptrace/StartHandshake.h"

#include <errno.h>
#include <stdio.h>
#include <sys/select.h>

namespace {

// Readable within the time limit (-1: none); false on a timeout.
bool AwaitReadable(int fd, long seconds) {
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval limit{seconds, 0};
    int ready = select(fd + 1, &set, nullptr, nullptr, seconds < 0 ? nullptr : &limit);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // the read that follows reports it
  }
}

void ReportRefusal(const TriggerStatus& message) {
  if (message.kind == 'M') {
    fprintf(stderr,
            "[tavo] SPI ERROR: ptrace PTRACE_TRACEME call failed - paths in static executables "
            "will not be virtualised. Error code %d\n",
            message.value);
  } else if (message.kind == 'U') {
    fprintf(stderr,
            "[tavo] SPI ERROR: Fusermount capabilities not detected - paths in static "
            "executables will not be virtualised. Error code %d\n",
            message.value);
  }
}

}  // namespace

StartOutcome ReadStartMessages(TriggerPipe& pipe, uint32_t andListen, void (*onFailedExec)()) {
  const long limit = (andListen & kAwaitForever) ? -1 : (andListen & kAwaitLong) ? 60 : 2;
  StartOutcome outcome;
  int lastExecErrno = -1;
  for (;;) {
    if (!AwaitReadable(pipe.ReadFd(), limit)) {
      outcome.result = kStartTimedOut;
      return outcome;
    }
    TriggerStatus message;
    (void)pipe.Receive(message);  // a short read comes back as phase 'A'
    if (message.phase == 'A') {
      if (lastExecErrno >= 0) {
        outcome.result = -1;
        outcome.execErrno = lastExecErrno;
      } else {
        outcome.result = kStartClosedEarly;
      }
      return outcome;
    }
    if (message.phase == 'E') {
      outcome.result = kStartNotTraced;
      return outcome;
    }
    // The tracing message follows the start message at once.
    (void)pipe.Receive(message);
    if (message.phase == 'S') outcome.seccomp = true;
    if (message.phase == 'A') {
      outcome.result = kStartClosedAfterStart;
      return outcome;
    }
    if (message.phase == 'E') {
      ReportRefusal(message);
      outcome.result = kStartRefused;
      return outcome;
    }
    // Either the exec's failure or the end of the stream: the exec closed
    // the close-on-exec write end.
    (void)AwaitReadable(pipe.ReadFd(), limit);
    (void)pipe.Receive(message);
    if (message.phase != 'F') {
      outcome.result = 0;
      return outcome;
    }
    lastExecErrno = message.value;
    if (onFailedExec) onFailedExec();
  }
}
