#include "interpose/ptrace/TraceEvent.h"

#include <string.h>

TraceEvent TraceEvent::FromSiginfo(const siginfo_t& info) {
  TraceEvent event;
  if (info.si_signo == SIGCHLD) {
    event.code = static_cast<uint8_t>(info.si_code);
    event.status = static_cast<uint32_t>(info.si_status);
  } else {
    event.error = kNotChildEvent;
    event.code = static_cast<uint8_t>(info.si_signo);
    event.status = static_cast<uint32_t>(info.si_code);
  }
  event.pid = info.si_pid;
  return event;
}

TraceEvent TraceEvent::FromError(int error) {
  TraceEvent event;
  event.error = static_cast<uint16_t>(error);
  return event;
}

siginfo_t TraceEvent::ToSiginfo() const {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = SIGCHLD;
  info.si_code = code;
  info.si_pid = pid;
  info.si_status = static_cast<int>(status);
  return info;
}

std::string TraceEvent::Render() const {
  if (error == 0) {
    // The code is written as one raw byte, not as a number.
    return "{child " + std::to_string(pid) + " code " + std::string(1, static_cast<char>(code)) +
           "   status " + std::to_string(status) + "}";
  }
  if (error == kNotChildEvent) {
    return "{not child event " + std::to_string(code) + " code " + std::to_string(status) + "}";
  }
  char text[128];
  const char* message = strerror_r(error, text, sizeof text);
  return "{returned error " + std::to_string(error) + " = " + message + "}";
}
