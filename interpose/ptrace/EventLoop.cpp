// The tracer's event loop: PTraceDispatcher::Listen, HandleEvent, Attach
// and the restart step.
#include "interpose/ptrace/EventLoop.h"

#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "interpose/ptrace/Keeper.h"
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

// The tracer's next event if one is ready (pid 0: none), without blocking.
TraceEvent PollEvent(PTraceDispatcher* dispatcher, int root) {
  for (;;) {
    siginfo_t info{};
    if (nsw::SharedWaiter::Wait(P_PID, root, &info, __WALL | WEXITED | WSTOPPED | WNOHANG,
                                dispatcher) == 0) {
      return info.si_pid == 0 ? TraceEvent{} : TraceEvent::FromSiginfo(info);
    }
    if (errno != EINTR) return TraceEvent::FromError(errno);
  }
}

// The process a task belongs to, as the thread-group table knows it.
int ProcessOf(int task) {
  const int32_t leader = ThreadGroupTable::Lookup(task);
  return leader > 0 ? leader : task;
}

bool Later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

timespec MonotonicIn(long millis) {
  timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_sec += millis / 1000;
  at.tv_nsec += (millis % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  return at;
}

bool Passed(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Later(now, deadline);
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
    TraceEvent event = PollEvent(dispatcher, root);
    if (!event.IsChildEvent() || event.pid != 0) return event;
    if (dispatcher->HandOverState() == PTraceDispatcher::kHandOverAsked) {
      return TraceEvent::FromError(ECANCELED);
    }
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
  if (stopSignal == SIGCONT && swallowContinue_.erase(ProcessOf(event.pid))) {
    return 0;  // the keeper's own, which woke the tree it took over
  }
  // A seized tracee (the keeper's) reports its group stops as event stops.
  const bool seizedGroupStop = (event.status >> 8) == PTRACE_EVENT_STOP;
  siginfo_t info;
  if (!seizedGroupStop) {
    if (ptrace(PTRACE_GETSIGINFO, event.pid, nullptr, &info) == 0) return stopSignal;
    if (errno != EINVAL) return stopSignal;
  }
  // A group stop: the program's wait must see it, and the tracee stays
  // stopped until something continues it.
  if (!handingOver_) PostToProgram(event);
  return -1;
}

void PTraceDispatcher::TrackTracees(const TraceEvent& event) {
  if (!event.IsChildEvent() || event.pid <= 0) return;
  if (event.Ended()) {
    tracees_.erase(event.pid);
    // A task whose end this loop missed (an exec's former thread id, a
    // child that ended before its parent's fork event was read) must not
    // keep the loop going.
    for (auto task = tracees_.begin(); task != tracees_.end();) {
      task = kill(*task, 0) != 0 && errno == ESRCH ? tracees_.erase(task) : std::next(task);
    }
    return;
  }
  tracees_.insert(event.pid);
  if (event.code != CLD_TRAPPED || (event.status & 0xff) != SIGTRAP) return;
  const int kind = static_cast<int>(event.status >> 8);
  if (kind != PTRACE_EVENT_FORK && kind != PTRACE_EVENT_VFORK && kind != PTRACE_EVENT_CLONE &&
      kind != PTRACE_EVENT_EXEC) {
    return;
  }
  unsigned long message = 0;
  if (ptrace(PTRACE_GETEVENTMSG, event.pid, nullptr, &message) != 0) return;
  const int other = static_cast<int>(message);
  if (kind != PTRACE_EVENT_EXEC) {
    // The new task; its first stop may come later, or its end already has.
    if (kill(other, 0) == 0 || errno != ESRCH) tracees_.insert(other);
  } else if (other != event.pid) {
    tracees_.erase(other);  // a thread's exec took the leader's id, its own is gone
  }
}

bool PTraceDispatcher::OthersLive(int root) const {
  for (int task : tracees_) {
    if (ProcessOf(task) != root) return true;
  }
  return false;
}

int PTraceDispatcher::Listen(int pid) {
  if (rootPid_ == 0) rootPid_ = pid;
  nsw::SharedWaiter::Instance().RegisterTracedPid(pid, pid);
  flags_ |= kListening;
  seenStopped_.insert(pid);
  tracees_.insert(pid);
  return RunLoop(pid, pid, {});
}

int PTraceDispatcher::RunLoop(int root, int restart, std::set<int> held) {
  auto& waiter = nsw::SharedWaiter::Instance();
  RegisterTracingLoop(this, root);
  // How the loop ends: the tracer lets go of the tree and its waits. The
  // root's end, when the loop ends with it, is posted in between: a
  // program that has it (a mirror about to exit) finds this loop gone, and
  // no wait of its finds the root unheld and unposted.
  auto finish = [&](int result, int error, const TraceEvent* rootEnd = nullptr) {
    TracerEventCounter::Broadcast();
    UnregisterTracingLoop(this);
    if (rootEnd) PostToProgram(*rootEnd);
    waiter.ListenerDone(root, true);
    errno = error;
    return result;
  };
  // The root's end, once posted: the loop's result when the rest is done.
  int rootResult = 0;
  int rootError = 0;
  int signal = 0;
  for (;;) {
    ResumeTracee(this, restart, signal);
    TraceEvent event = held.empty() ? NextEvent(this, root) : NextEventWhileHeld(this, root, held);
    if (!event.IsChildEvent() && event.error == ECANCELED &&
        handOver_.load() == kHandOverAsked) {
      DetachStopped(root, held);
      handOver_.store(kHandedOver);
      AwaitKeeperForked(this);
      sysCalls_.clear();
      return finish(-1, ECANCELED);
    }
    held.erase(event.pid);
    std::optional<RecursiveMutexGuard> eventLock;
    if (NeedsEventLock(event)) eventLock.emplace(TracerEventLock());

    if (!event.IsChildEvent() && event.error != TraceEvent::kNotChildEvent) {
      // The wait failed: nothing is left to trace.
      const int error = event.error;
      (void)HandleEvent(event);
      sysCalls_.clear();
      if (rootGone_) return finish(rootResult, rootError);
      return finish(-1, error);
    }
    if (event.Ended() && event.pid == root && !rootGone_) {
      (void)HandleEvent(event);
      int32_t group = ThreadGroupTable::Lookup(root);
      if (group != 0) ThreadGroupTable::ReleaseProcess(group > 0 ? group : root, this);
      TrackTracees(event);
      rootResult = event.code == CLD_EXITED ? static_cast<int>(event.status) : -1;
      rootError = event.code == CLD_EXITED ? 0 : EINTR;
      if (!OthersLive(root)) return finish(rootResult, rootError, &event);
      PostToProgram(event);
      // Its children stay traced, or their filtered calls would fail with
      // ENOSYS.
      TracerEventCounter::Broadcast();
      waiter.TraceOnAfterRoot(root);
      rootGone_ = true;
      restart = -1;
      signal = 0;
      continue;
    }
    if (event.Ended()) {
      // Another tracee of the tree: its end is its own business.
      (void)HandleEvent(event);
      InProgress().erase(event.pid);
      TrackTracees(event);
      if (rootGone_ && tracees_.empty()) return finish(rootResult, rootError);
      TracerEventCounter::Broadcast();
      restart = -1;
      signal = 0;
      continue;
    }
    TrackTracees(event);
    signal = ChooseSignal(event);
    flags_ &= ~kRestartIssued;
    // The root's exit stop ends nothing yet: the loop ends at the root's
    // end, whose record it takes and posts before letting go. Ending here
    // would leave the program's wait to meet the exit on its own while the
    // event thread has reaped the root and not yet filed it: ECHILD.
    (void)HandleEvent(event);
    TracerEventCounter::Broadcast();
    restart = signal < 0 || event.pid == 0 ? -1 : event.pid;
    if (signal < 0) {
      held.insert(event.pid);
      signal = 0;
    }
  }
}

void PTraceDispatcher::DetachStopped(int root, std::set<int>& held) {
  // A new tracee's first stop may swallow the SIGSTOP sent with it: the
  // stop is sent again until every tracee is held.
  constexpr long kResendMillis = 200;
  constexpr long kGiveUpMillis = 2000;
  constexpr useconds_t kPollMicros = 2 * 1000;
  handingOver_ = true;
  const std::set<int> stoppedBefore = held;
  auto stopTheRest = [&] {
    for (int task : tracees_) {
      if (!held.count(task)) (void)kill(ProcessOf(task), SIGSTOP);  // a gone one shows at the wait
    }
  };
  auto allHeld = [&] {
    for (int task : tracees_) {
      if (!held.count(task)) return false;
    }
    return true;
  };
  const timespec giveUp = MonotonicIn(kGiveUpMillis);
  timespec resend = MonotonicIn(kResendMillis);
  stopTheRest();
  while (!allHeld()) {
    TraceEvent event = PollEvent(this, root);
    if (!event.IsChildEvent()) break;
    if (event.pid == 0) {
      if (Passed(giveUp)) break;
      if (Passed(resend)) {
        stopTheRest();
        resend = MonotonicIn(kResendMillis);
      }
      usleep(kPollMicros);
      continue;
    }
    std::optional<RecursiveMutexGuard> eventLock;
    if (NeedsEventLock(event)) eventLock.emplace(TracerEventLock());
    held.erase(event.pid);
    if (event.Ended()) {
      (void)HandleEvent(event);
      InProgress().erase(event.pid);
      TrackTracees(event);
      continue;
    }
    TrackTracees(event);
    const int signal = ChooseSignal(event);
    (void)HandleEvent(event);  // a new task still gets its registrations
    if (signal < 0) {
      held.insert(event.pid);
    } else {
      ResumeTracee(this, event.pid, signal);
    }
  }
  // Let go in the group stop, a tracee stays stopped for the keeper. One
  // that would not stop in time is let go with this process.
  for (int task : held) {
    if (!tracees_.count(task)) continue;
    InProgress().erase(task);  // its exit is not seen here
    if (ptrace(PTRACE_DETACH, task, nullptr, nullptr) == 0) {
      handed_.push_back({task, stoppedBefore.count(task) == 0});
    }
  }
  handingOver_ = false;
}

int PTraceDispatcher::Keep(int root, const std::vector<HandedTask>& tasks,
                           const std::function<void()>& resumed) {
  auto& waiter = nsw::SharedWaiter::Instance();
  constexpr long kFirstStopMillis = 2000;
  constexpr useconds_t kPollMicros = 1000;
  handOver_.store(kNoHandOver);
  handed_.clear();
  tracees_.clear();
  // The tree's records are filed under its root, ended or not.
  waiter.RegisterTracedPid(root, root);
  long options = PTRACE_O_TRACESYSGOOD | ExtraOptions();
  if (flags_ & kSeccompActive) options |= PTRACE_O_TRACESECCOMP;
  bool rootHanded = false;
  for (const HandedTask& task : tasks) {
    if (task.pid != root) waiter.RegisterTracedPid(task.pid, root);
    if (ptrace(PTRACE_SEIZE, task.pid, nullptr, options) != 0) continue;
    tracees_.insert(task.pid);
    seenStopped_.insert(task.pid);
    rootHanded = rootHanded || task.pid == root;
  }
  rootGone_ = !rootHanded;
  if (tracees_.empty()) {
    waiter.ListenerDone(root, true);
    resumed();
    return -1;
  }
  if (rootGone_) waiter.TraceOnAfterRoot(root);
  {
    // A fresh process: no event thread collects yet, and a tracer's
    // non-blocking wait does not start one.
    nsw::SharedWaiterLocked locked;
    if (locked->EventThreadState() == 0) locked->StartEventThread(false);
  }
  // A seized task that was stopped reports that stop first.
  std::set<int> unreported = tracees_;
  const timespec giveUp = MonotonicIn(kFirstStopMillis);
  while (!unreported.empty() && !Passed(giveUp)) {
    TraceEvent event = PollEvent(this, root);
    if (!event.IsChildEvent()) break;
    if (event.pid == 0) {
      usleep(kPollMicros);
      continue;
    }
    unreported.erase(event.pid);
    if (event.Ended()) TrackTracees(event);
  }
  std::set<int> held;
  for (const HandedTask& task : tasks) {
    if (!tracees_.count(task.pid)) continue;
    if (!task.byHandOver) {
      held.insert(task.pid);  // the program stopped it: it waits for a SIGCONT
    } else if (swallowContinue_.insert(ProcessOf(task.pid)).second) {
      (void)kill(ProcessOf(task.pid), SIGCONT);
    }
  }
  for (const HandedTask& task : tasks) {
    if (tracees_.count(task.pid) && task.byHandOver) ResumeTracee(this, task.pid, 0);
  }
  resumed();
  return RunLoop(root, -1, std::move(held));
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
    PostToProgram(first);
    nsw::SharedWaiter::Instance().ListenerDone(pid, true);
    return 0;
  }
  MoveRegistrations(kRootPid, pid, true, true);
  if (rootPid_ == 0 || rootPid_ == kRootPid) rootPid_ = pid;
  NotifyForkKill(pid, 17, 0);
  (void)Listen(pid);
  return 0;
}
