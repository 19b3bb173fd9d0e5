// PTraceDispatcher: what one traced tree's tracer knows: handlers keyed by
// (system-call number or event kind, pid), the ptrace options those ask
// for, the tracees' memory streams, the seccomp snippets and the program
// last installed. Keys take -255 as "every pid" and (-1, -255) as "every
// call or event"; the pid codes -254 (own pid), -253 (parent) and -252
// (the root, while unknown kept as -252) are resolved when registering.
// The launching thread fills it before tracing starts; afterwards only the
// tracer thread touches it, so it carries no lock.
#pragma once

#include <linux/filter.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <utility>
#include <vector>

#include "interpose/ptrace/TraceeAccess.h"
#include "interpose/ptrace/TraceeMemStream.h"
#include "interpose/ptrace/TriggerPipe.h"

class SysCallHandlerBase;
class ForkKillHandler;
struct TraceEvent;

class PTraceDispatcher {
 public:
  class SysCallListIterator;
  class ForkKillListIterator;
  using Key = std::pair<int, int>;  // (number or kind, pid), signed order
  using SysCallMap = std::map<Key, std::vector<std::shared_ptr<SysCallHandlerBase>>>;
  using ForkKillMap = std::map<Key, std::vector<std::shared_ptr<ForkKillHandler>>>;
  using Snippet = std::vector<sock_filter>;
  using SnippetMap = std::map<int, std::vector<Snippet>>;

  static constexpr int kAnyPid = -255;
  static constexpr int kAnyNumber = -1;
  static constexpr int kRootPid = -252;
  static constexpr int kParentPid = -253;
  static constexpr int kOwnPid = -254;

  // State flags.
  static constexpr uint32_t kListening = 0x1;
  static constexpr uint32_t kSeccompActive = 0x2;
  static constexpr uint32_t kRestartIssued = 0x100;
  static constexpr uint32_t kHandlerRunning = 0x200;
  static constexpr uint32_t kTraceMeFailed = 0x10000;

  PTraceDispatcher();
  ~PTraceDispatcher();
  PTraceDispatcher(const PTraceDispatcher&) = delete;
  PTraceDispatcher& operator=(const PTraceDispatcher&) = delete;

  // False when the permitted-syscall set refuses the number.
  bool RegisterSysCall(int pid, int number, std::shared_ptr<SysCallHandlerBase> handler);
  bool RegisterForkKill(int pid, int kind, std::shared_ptr<ForkKillHandler> handler);
  [[nodiscard]] int ResolvePid(int pid) const;
  // False, nothing kept, once tracing has started.
  bool AddSeccompSnippet(int key, Snippet snippet);
  // Restricts registration to the numbers whose bit is set; an empty set
  // permits every number.
  void SetPermittedSysCalls(std::vector<bool> permitted) { permitted_ = std::move(permitted); }

  [[nodiscard]] uint32_t StateFlags() const { return flags_; }
  void SetFlags(uint32_t bits) { flags_ |= bits; }
  void ClearFlags(uint32_t bits) { flags_ &= ~bits; }
  [[nodiscard]] uint32_t ExtraOptions() const { return extraOptions_; }
  [[nodiscard]] int RootPid() const { return rootPid_; }
  void SetRootPid(int pid) { rootPid_ = pid; }

  SysCallMap& SysCalls() { return sysCalls_; }
  ForkKillMap& ForkKills() { return forkKills_; }
  const SnippetMap& Snippets() const { return snippets_; }
  const std::vector<sock_filter>& Program() const { return program_; }
  std::map<int, std::unique_ptr<SysCallListIterator>>& InProgress() { return *inProgress_; }

  static void AppendSysCallHandlers(SysCallMap& map, Key key,
                                    const std::vector<std::shared_ptr<SysCallHandlerBase>>& list);
  static void AppendForkKillHandlers(ForkKillMap& map, Key key,
                                     const std::vector<std::shared_ptr<ForkKillHandler>>& list);
  static SysCallMap::iterator EraseSysCallEntry(SysCallMap& map, SysCallMap::iterator entry);
  static ForkKillMap::iterator EraseForkKillEntry(ForkKillMap& map, ForkKillMap::iterator entry);
  std::map<int, std::unique_ptr<SysCallListIterator>>::iterator EraseInProgress(
      std::map<int, std::unique_ptr<SysCallListIterator>>::iterator entry);

  // The pid's stream on its mem file, opened on first use; a stream that
  // failed stays failed.
  TraceeMemStream& GetMemStream(int pid);

  // Builds the filter from the snippets and the registered numbers and
  // installs it for the calling process: 0; 25 when it traces write; E2BIG
  // when it would be too long (nothing installed); else prctl's errno.
  int InstallSeccompFilter(bool includeReadWrite);

  TriggerPipe& Trigger() { return trigger_; }

  // The event loop, on the tracer thread, for the tree whose root is pid
  // (stopped, its first stop already taken): restarts the tracee that
  // stopped last, runs the handlers at each event and relays group stops
  // and the root's end to the wait emulation. The root's exit code, or -1
  // with errno (EINTR: killed or dumped; a failed wait's errno).
  int Listen(int pid);
  // One event's handlers: -2, or the root's exit code at the exit stop of
  // its last thread.
  int HandleEvent(const TraceEvent& event);
  // Traces a running process with the registrations of kRootPid and
  // listens; -1 when seccomp snippets are registered or the attach fails.
  int Attach(int pid);

  // A task that a tracer which ends before its tracees left stopped, for
  // a keeper to trace on; byHandOver: the hand-over stopped it (else the
  // program had, and it stays stopped).
  struct HandedTask {
    int pid;
    bool byHandOver;
  };
  // Hand-over states: asked by another thread, answered by the tracer.
  static constexpr int kNoHandOver = 0;
  static constexpr int kHandOverAsked = 1;
  static constexpr int kHandedOver = 2;
  static constexpr int kKeeperForked = 3;  // the tracer may return
  // Asks the tracer to stop its tracees and let them go stopped; any thread.
  void AskHandOver() { handOver_.store(kHandOverAsked); }
  void SetHandOverState(int state) { handOver_.store(state); }
  [[nodiscard]] int HandOverState() const { return handOver_.load(); }
  // Valid once the state is kHandedOver.
  [[nodiscard]] const std::vector<HandedTask>& Handed() const { return handed_; }
  // In a keeper: seizes the tasks a tracer left stopped, continues those
  // the hand-over stopped (then calls resumed, on every road), and runs
  // the loop for the rest of root's tree. The loop's result; -1 when it
  // could seize none.
  int Keep(int root, const std::vector<HandedTask>& tasks, const std::function<void()>& resumed);

  // Every registration keyed by from, in the chosen maps, keyed by to as
  // well; Move also erases the old keys, Drop only erases (fork/kill
  // handlers released first).
  void MoveRegistrations(int from, int to, bool sysCalls, bool forkKills);
  void CopyRegistrations(int from, int to, bool sysCalls, bool forkKills);
  void DropRegistrations(int pid, bool sysCalls, bool forkKills);
  // Notifies the fork/kill handlers of (kind, pid).
  void NotifyForkKill(int pid, int kind, int status);

 private:
  // The signal that the tracee of a stop gets at its next restart; -1 to
  // leave it stopped (a group stop, posted to the wait emulation).
  int ChooseSignal(const TraceEvent& event);
  // The loop of Listen and Keep, from restarting restart (-1: none) with
  // the tracees in held left stopped.
  int RunLoop(int root, int restart, std::set<int> held);
  // What the loop does with a process event's pid: a new task joins the
  // tree's tracees, an exec's former thread id leaves it.
  void TrackTracees(const TraceEvent& event);
  // Whether a tracee outside root's own process lives.
  [[nodiscard]] bool OthersLive(int root) const;
  // On the tracer, asked to hand over: stops every tracee in a group stop
  // and detaches it there (held: those already stopped), fills handed_.
  void DetachStopped(int root, std::set<int>& held);

  std::set<int> seenStopped_;  // pids already seen stopped once
  std::set<int> tracees_;      // the tree's live tasks, as the loop has seen them
  std::set<int> swallowContinue_;  // processes whose next SIGCONT is the keeper's own
  bool rootGone_ = false;      // the root's end is posted; the loop traces on
  bool handingOver_ = false;   // stopping the tree for a keeper: stops are not posted
  std::atomic<int> handOver_{kNoHandOver};
  std::vector<HandedTask> handed_;
  SysCallMap sysCalls_;
  ForkKillMap forkKills_;
  std::map<int, std::unique_ptr<TraceeMemStream>> memStreams_;
  SnippetMap snippets_;
  std::vector<sock_filter> program_;
  std::vector<bool> permitted_;
  uint32_t flags_ = 0;
  uint32_t extraOptions_ = 0;
  std::unique_ptr<std::map<int, std::unique_ptr<SysCallListIterator>>> inProgress_;
  int rootPid_ = 0;
  TriggerPipe trigger_;
};

// One system-call stop on its way through the handlers. Handlers that ask
// for the call's result are kept weakly: dropping their registration
// before the exit drops them.
class PTraceDispatcher::SysCallListIterator : public PTraceDataSysCall {
 public:
  using PTraceDataSysCall::PTraceDataSysCall;

  // Runs the handlers of (-1, -255), (n, -255), (n, pid) in that order,
  // each group from the last registered, until one answers false.
  void RunEntry(const SysCallMap& map);
  // Calls ExtraNotify of the handlers that asked, last asked first.
  void RunExit();
  [[nodiscard]] bool KeptAny() const { return !exitNotify_.empty(); }

  bool atSeccompStop = false;

 private:
  std::vector<std::weak_ptr<SysCallHandlerBase>> exitNotify_;
};

class PTraceDispatcher::ForkKillListIterator : public PTraceDataForkKill {
 public:
  using PTraceDataForkKill::PTraceDataForkKill;

  // The same three groups; a handler may register and erase handlers (not
  // add to the list it is called from); when its group's entry goes or is
  // replaced the rest of that group is skipped.
  void Notify(ForkKillMap& map);
};
