#include "interpose/ptrace/StartHandshake.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>

#include <algorithm>

namespace {

// Readable within the time limit (-1: none); false on a timeout. With a
// watch the wait goes in short slices, and the limit starts again while
// the child is stopped.
bool AwaitReadable(int fd, long seconds, StartWatch* watch) {
  constexpr int kSliceMillis = 10;
  const long limitMillis = seconds * 1000;
  long leftMillis = limitMillis;
  for (;;) {
    int sliceMillis = -1;
    if (seconds >= 0) sliceMillis = static_cast<int>(std::min<long>(leftMillis, INT_MAX));
    if (watch && (sliceMillis < 0 || sliceMillis > kSliceMillis)) sliceMillis = kSliceMillis;
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(&readable, 1, sliceMillis);
    if (ready > 0) return true;
    if (ready < 0) {
      if (errno != EINTR) return true;  // the read that follows reports it
      continue;
    }
    if (watch && watch->ChildStopped()) {
      leftMillis = limitMillis;
      continue;
    }
    if (seconds < 0) continue;
    leftMillis -= sliceMillis;
    if (leftMillis <= 0) return false;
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

StartOutcome ReadStartMessages(TriggerPipe& pipe, uint32_t andListen, void (*onFailedExec)(),
                               StartWatch* watch) {
  const long limit = (andListen & kAwaitForever) ? -1 : (andListen & kAwaitLong) ? 60 : 2;
  StartOutcome outcome;
  int lastExecErrno = -1;
  for (;;) {
    if (!AwaitReadable(pipe.ReadFd(), limit, watch)) {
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
    // The tracing message follows the start message at once, unless the
    // program stopped the child in between.
    (void)AwaitReadable(pipe.ReadFd(), limit, watch);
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
    (void)AwaitReadable(pipe.ReadFd(), limit, watch);
    (void)pipe.Receive(message);
    if (message.phase != 'F') {
      outcome.result = 0;
      return outcome;
    }
    lastExecErrno = message.value;
    if (onFailedExec) onFailedExec();
  }
}
