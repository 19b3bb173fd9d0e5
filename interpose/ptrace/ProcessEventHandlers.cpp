#include "interpose/ptrace/ProcessEventHandlers.h"

#include <sys/ptrace.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interpose/ptrace/PTraceDispatcher.h"
#include "interpose/ptrace/ProgramKind.h"
#include "interpose/ptrace/SysCallHandlers.h"
#include "interpose/ptrace/TracerState.h"
#include "interpose/ptrace/wait/SharedWaiter.h"
#include "libc/RealFunctions.h"

namespace {

constexpr int kExited = 33;
constexpr int kKilled = 34;
constexpr int kDumped = 35;

// Waits for an update another tracer thread is making to the table.
void SyncWithTable() { RecursiveMutexGuard hold(ThreadGroupLock()); }

class PreStartFork : public ForkKillHandler {
 public:
  bool OnForkKill(PTraceDispatcher::ForkKillListIterator& event) override {
    ThreadGroupTable::Set(event.pid, -1);
    return true;
  }
};

class PreStartForkAbandon : public ForkKillHandler {
 public:
  bool OnForkKill(PTraceDispatcher::ForkKillListIterator& event) override {
    ThreadGroupTable::Set(event.pid, 0);
    return true;
  }
};

// Fork, vfork, clone: the event's pid is the parent task.
class ForkExtend : public ForkKillHandler {
 public:
  bool OnForkKill(PTraceDispatcher::ForkKillListIterator& event) override {
    const int parent = event.pid;
    const int child = static_cast<int>(event.GetEventMsg());
    PTraceDispatcher& dispatcher = *event.dispatcher;
    const int root = dispatcher.RootPid();
    // The child's events are the tracer's and filed under the root.
    nsw::SharedWaiter::Instance().RegisterTracedPid(child, root);
    dispatcher.CopyRegistrations(parent, child, true, true);
    RecursiveMutexGuard hold(ThreadGroupLock());
    if (event.kind == PTRACE_EVENT_CLONE) {
      int leader = ThreadGroupTable::Lookup(parent);
      if (leader <= 0) leader = parent;
      ThreadGroupTable::Set(child, leader);
      ThreadGroupTable::Add(leader, -1);
    } else {
      ThreadGroupTable::Set(child, -1);
      nsw::SharedWaiter::Instance().RecordForkParent(child, root);
    }
    return true;
  }
};

// The common end of a task's tracing.
class ExecKillExtend : public ForkKillHandler {
 public:
  bool OnForkKill(PTraceDispatcher::ForkKillListIterator& event) override {
    switch (event.kind) {
      case PTRACE_EVENT_EXIT:
      case kExited:
        Retire(event, true, true);
        break;
      case kKilled:
      case kDumped:
        Retire(event, true, false);
        break;
      default:  // vfork done
        break;
    }
    return true;
  }

 protected:
  static void Retire(PTraceDispatcher::ForkKillListIterator& event, bool dropSelf, bool exited) {
    const int pid = event.pid;
    PTraceDispatcher& dispatcher = *event.dispatcher;
    SyncWithTable();
    if (exited) {
      dispatcher.DropRegistrations(pid, true, true);
      RecursiveMutexGuard hold(ThreadGroupLock());
      const int32_t value = ThreadGroupTable::Lookup(pid);
      if (value < 0) {
        ThreadGroupTable::Add(pid, 1);
      } else if (value > 0) {
        ThreadGroupTable::Add(value, 1);  // a thread: its process has one task less
      } else {
        ThreadGroupTable::Set(pid, 0);
      }
      return;
    }
    // The process's other threads are gone (an exec, a kill): their
    // handlers go with them.
    RecursiveMutexGuard hold(ThreadGroupLock());
    for (int32_t thread : ThreadGroupTable::ThreadsOf(pid)) {
      dispatcher.DropRegistrations(thread, true, true);
    }
    if (dropSelf && ThreadGroupTable::Lookup(pid) <= 0) dispatcher.DropRegistrations(pid, true, true);
  }
};

// Exec: a program that can take the preload (or one that cannot be
// looked at) no longer needs the path rewriting; a static or Go program
// keeps it.
class ExecExtend : public ExecKillExtend {
 public:
  bool OnForkKill(PTraceDispatcher::ForkKillListIterator& event) override {
    SyncWithTable();
    const std::string path = ProgramOf(event.pid);
    SyncWithTable();
    const bool keep = !path.empty() && ClassifyProgram(path.c_str()) == ProgramKind::kNeedsTracing;
    Retire(event, !keep, false);
    return true;
  }

 private:
  static std::string ProgramOf(int pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buffer(1024);
    for (;;) {
      ssize_t length = real_readlink(link.c_str(), buffer.data(), buffer.size());
      if (length < 0) return {};
      if (static_cast<size_t>(length) < buffer.size() - 1) {
        return std::string(buffer.data(), static_cast<size_t>(length));
      }
      buffer.resize(buffer.size() * 2);
    }
  }
};

}  // namespace

void RegisterForkKillHandlers(PTraceDispatcher* dispatcher) {
  const int root = PTraceDispatcher::kRootPid;
  (void)dispatcher->RegisterForkKill(root, kKindLaunchStarts, std::make_shared<PreStartFork>());
  (void)dispatcher->RegisterForkKill(root, kKindLaunchAbandoned,
                                     std::make_shared<PreStartForkAbandon>());
  auto fork = std::make_shared<ForkExtend>();
  for (int kind : {int{PTRACE_EVENT_FORK}, int{PTRACE_EVENT_VFORK}, int{PTRACE_EVENT_CLONE}}) {
    (void)dispatcher->RegisterForkKill(root, kind, fork);
  }
  (void)dispatcher->RegisterForkKill(root, PTRACE_EVENT_EXEC, std::make_shared<ExecExtend>());
  auto end = std::make_shared<ExecKillExtend>();
  for (int kind : {int{PTRACE_EVENT_EXIT}, kExited, kKilled, kDumped, int{PTRACE_EVENT_VFORK_DONE}}) {
    (void)dispatcher->RegisterForkKill(root, kind, end);
  }
}
