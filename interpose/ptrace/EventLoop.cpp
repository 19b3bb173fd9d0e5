// The tracer's event loop: PTraceDispatcher::Listen, HandleEvent, Attach
// and the restart step.
#include "interpose/ptrace/EventLoop.h"

#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "interpose/ptrace/KernelVersion.h"
#include "interpose/ptrace/PTraceDispatcher.h"
#include "interpose/ptrace/TraceEvent.h"
#include "interpose/ptrace/TracerState.h"
#include "interpose/ptrace/wait/SharedWaiter.h"

namespace {

std::atomic<uint64_t> gRestartsWithoutFilter{0};

constexpr int kSyscallStopBit = 0x80;  // PTRACE_O_TRACESYSGOOD's mark on the stop signal
constexpr uint32_t kSeccompStop = SIGTRAP | (PTRACE_EVENT_SECCOMP << 8);
constexpr uint32_t kCloneStop = SIGTRAP | (PTRACE_EVENT_CLONE << 8);
constexpr uint32_t kExitStop = SIGTRAP | (PTRACE_EVENT_EXIT << 8);
constexpr int kEndedKindBit = 0x20;  // fork/kill kind of a non-trap event: code | 0x20
constexpr unsigned long kNoEventMessage = 12345678;

uint64_t SysCallNumberOf(int pid) {
  return static_cast<uint64_t>(
      ptrace(PTRACE_PEEKUSER, pid, offsetof(user_regs_struct, orig_rax), nullptr));
}

// The stops and events that change which tasks exist are handled under
// the event lock, so that a fork of this process never copies a half-made
// change.
bool NeedsEventLock(const TraceEvent& event) {
  if (!event.IsChildEvent()) return false;
  if (event.code == CLD_STOPPED) return event.status == SIGSTOP || event.status == SIGTSTP;
  return event.code == CLD_TRAPPED && (event.status == kCloneStop || event.status == kExitStop);
}

void PostToProgram(const TraceEvent& event) {
  (void)nsw::SharedWaiter::Instance().PublishEvent(event.ToSiginfo(), true);
}

// The tracer's next event; EINTR is not an answer.
TraceEvent NextEvent(PTraceDispatcher* dispatcher, int root) {
  for (;;) {
    siginfo_t info{};
    if (nsw::SharedWaiter::Wait(P_PID, root, &info, __WALL | WEXITED | WSTOPPED, dispatcher) == 0)
      return TraceEvent::FromSiginfo(info);
    if (errno != EINTR) return TraceEvent::FromError(errno);
  }
}

// Whether a SIGCONT waits for pid: a tracee left in a group stop does not
// wake for it, so its tracer must restart it.
bool ContinuePending(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const unsigned long bit = 1ul << (SIGCONT - 1);
  while (std::getline(in, line)) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if (std::strtoul(line.c_str() + 7, nullptr, 16) & bit) return true;
    }
  }
  return false;
}

// The next event while some tracees are held in a group stop: the wait
// must not block, since no event tells of a SIGCONT sent to them.
TraceEvent NextEventWhileHeld(PTraceDispatcher* dispatcher, int root, std::set<int>& held) {
  constexpr useconds_t kPollMicros = 10 * 1000;
  for (;;) {
    siginfo_t info{};
    if (nsw::SharedWaiter::Wait(P_PID, root, &info, __WALL | WEXITED | WSTOPPED | WNOHANG,
                                dispatcher) != 0) {
      if (errno == EINTR) continue;
      return TraceEvent::FromError(errno);
    }
    if (info.si_pid != 0) return TraceEvent::FromSiginfo(info);
    for (auto at = held.begin(); at != held.end();) {
      if (!ContinuePending(*at)) {
        ++at;
        continue;
      }
      ResumeTracee(dispatcher, *at, 0);  // the SIGCONT then stops it as a signal
      at = held.erase(at);
    }
    if (held.empty()) return NextEvent(dispatcher, root);
    usleep(kPollMicros);
  }
}

}  // namespace

uint64_t RestartsWithoutFilter() { return gRestartsWithoutFilter.load(); }

void ResumeTracee(PTraceDispatcher* dispatcher, int pid, int signal) {
  if (pid == -1) return;
  const bool inCall = dispatcher->InProgress().count(pid) != 0;
  long options;
  int request;
  if (dispatcher->StateFlags() & PTraceDispatcher::kSeccompActive) {
    options = PTRACE_O_TRACESECCOMP | (inCall ? PTRACE_O_TRACESYSGOOD : 0);
    request = inCall ? PTRACE_SYSCALL : PTRACE_CONT;
  } else {
    options = PTRACE_O_TRACESYSGOOD;
    request = PTRACE_SYSCALL;
    gRestartsWithoutFilter.fetch_add(1);
  }
  options |= dispatcher->ExtraOptions();
  (void)ptrace(PTRACE_SETOPTIONS, pid, nullptr, options);  // a gone tracee shows at the next wait
  dispatcher->SetFlags(PTraceDispatcher::kRestartIssued);
  (void)ptrace(static_cast<__ptrace_request>(request), pid, nullptr, signal);
}

int PTraceDispatcher::ChooseSignal(const TraceEvent& event) {
  if (!event.IsChildEvent() || event.code != CLD_TRAPPED || event.pid == 0) return 0;
  const int stopSignal = static_cast<int>(event.status & 0xff);
  if (stopSignal == SIGTRAP || (stopSignal & kSyscallStopBit)) return 0;
  if (stopSignal == SIGSTOP && seenStopped_.insert(event.pid).second) {
    return 0;  // a new tracee's first stop
  }
  siginfo_t info;
  if (ptrace(PTRACE_GETSIGINFO, event.pid, nullptr, &info) == 0) return stopSignal;
  if (errno != EINVAL) return stopSignal;
  // A group stop: the program's wait must see it, and the tracee stays
  // stopped until something continues it.
  PostToProgram(event);
  return -1;
}

int PTraceDispatcher::Listen(int pid) {
  auto& waiter = nsw::SharedWaiter::Instance();
  if (rootPid_ == 0) rootPid_ = pid;
  waiter.RegisterTracedPid(pid, pid);
  flags_ |= kListening;
  seenStopped_.insert(pid);
  int restart = pid;
  int signal = 0;
  std::set<int> held;  // tracees left in a group stop
  for (;;) {
    ResumeTracee(this, restart, signal);
    TraceEvent event = held.empty() ? NextEvent(this, pid) : NextEventWhileHeld(this, pid, held);
    held.erase(event.pid);
    std::optional<RecursiveMutexGuard> eventLock;
    if (NeedsEventLock(event)) eventLock.emplace(TracerEventLock());

    if (!event.IsChildEvent() && event.error != TraceEvent::kNotChildEvent) {
      // The wait failed: nothing is left to trace.
      const int error = event.error;
      (void)HandleEvent(event);
      TracerEventCounter::Broadcast();
      sysCalls_.clear();
      waiter.ListenerDone(pid, true);
      errno = error;
      return -1;
    }
    if (event.Ended() && event.pid == pid) {
      (void)HandleEvent(event);
      int32_t group = ThreadGroupTable::Lookup(pid);
      if (group != 0) ThreadGroupTable::ReleaseProcess(group > 0 ? group : pid, this);
      TracerEventCounter::Broadcast();
      waiter.ListenerDone(pid, true);
      PostToProgram(event);
      if (event.code == CLD_EXITED) return static_cast<int>(event.status);
      errno = EINTR;
      return -1;
    }
    if (event.Ended()) {
      // Another tracee of the tree: its end is its own business.
      (void)HandleEvent(event);
      InProgress().erase(event.pid);
      TracerEventCounter::Broadcast();
      restart = -1;
      signal = 0;
      continue;
    }
    signal = ChooseSignal(event);
    flags_ &= ~kRestartIssued;
    int result = HandleEvent(event);
    TracerEventCounter::Broadcast();
    if (result == -2) {
      restart = signal < 0 || event.pid == 0 ? -1 : event.pid;
      if (signal < 0) {
        held.insert(event.pid);
        signal = 0;
      }
      continue;
    }
    if (event.pid > 0) {
      (void)ptrace(PTRACE_CONT, event.pid, nullptr, signal < 0 ? 0 : signal);
    }
    TracerEventCounter::Broadcast();
    sysCalls_.clear();
    waiter.ListenerDone(pid, true);
    return result;
  }
}

int PTraceDispatcher::HandleEvent(const TraceEvent& event) {
  const int pid = event.pid;
  if (!event.IsChildEvent() || event.code != CLD_TRAPPED) {
    NotifyForkKill(pid, event.code | kEndedKindBit, static_cast<int>(event.status));
    return -2;
  }
  if (event.status == kSeccompStop) {
    auto stop = std::make_unique<SysCallListIterator>(pid, this, SysCallNumberOf(pid));
    stop->RunEntry(sysCalls_);
    if (stop->KeptAny()) {
      stop->atSeccompStop = true;
      InProgress().emplace(pid, std::move(stop));  // an entry already there is kept
    }
    return -2;
  }
  if (event.status & kSyscallStopBit) {
    const uint64_t number = SysCallNumberOf(pid);
    auto& inProgress = InProgress();
    auto current = inProgress.find(pid);
    if (current != inProgress.end() && current->second->sysCallNumber != number) {
      EraseInProgress(current);
      current = inProgress.end();
    }
    if (current != inProgress.end()) {
      SysCallListIterator& stop = *current->second;
      if (stop.atSeccompStop && KernelVersionCode() <= kLastKernelWithEntryAfterSeccomp) {
        stop.atSeccompStop = false;  // the entry stop that old kernels add; the exit follows
        return -2;
      }
      stop.RunExit();
      EraseInProgress(inProgress.find(pid));  // a handler may have changed the map
      return -2;
    }
    auto stop = std::make_unique<SysCallListIterator>(pid, this, number);
    SysCallListIterator& entry = *stop;
    inProgress.emplace(pid, std::move(stop));
    entry.RunEntry(sysCalls_);
    return -2;
  }
  if (event.status >= 256 && (event.status & 0xff) == SIGTRAP) {
    NotifyForkKill(pid, static_cast<int>(event.status >> 8), 0);
    const int32_t leader = ThreadGroupTable::Lookup(pid);
    const int process = leader > 0 ? leader : pid;
    if (process == rootPid_ && ThreadGroupTable::LiveTaskCount(process) == 0 &&
        ThreadGroupTable::Lookup(process) == 0 && (event.status >> 8) == PTRACE_EVENT_EXIT) {
      unsigned long message = kNoEventMessage;
      (void)ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &message);
      return static_cast<int>((message >> 8) & 0xffffffffu);
    }
    return -2;
  }
  return -2;
}

int PTraceDispatcher::Attach(int pid) {
  if (!snippets_.empty()) return -1;
  if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0) return -1;
  // The attach stop comes first; Listen restarts from it.
  nsw::SharedWaiter::Instance().RegisterTracedPid(pid, pid);
  TraceEvent first = NextEvent(this, pid);
  if (first.Ended()) {
    nsw::SharedWaiter::Instance().ListenerDone(pid, true);
    PostToProgram(first);
    return 0;
  }
  MoveRegistrations(kRootPid, pid, true, true);
  if (rootPid_ == 0 || rootPid_ == kRootPid) rootPid_ = pid;
  NotifyForkKill(pid, 17, 0);
  (void)Listen(pid);
  return 0;
}
