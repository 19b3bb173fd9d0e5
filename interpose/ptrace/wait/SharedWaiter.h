// SharedWaiter: the wait emulation. One event thread takes every child
// event of the process out of the kernel and files it as a record; each
// wait (the program's, or a tracer's for its traced tree) is answered from
// those records, so a tracer thread and the program's threads never steal
// each other's events. One instance per process, made on first use and
// made afresh in a fork child (the parent's threads do not exist there).
// Every field is guarded by the global wait lock unless its comment says
// otherwise; the lock is never held while the event thread blocks in the
// kernel, nor while a waiter sleeps. Any thread may call the operations,
// from a signal handler too: the program's waitpid may run in its SIGCHLD
// handler, so a holder of the lock keeps signals blocked (no handler can
// run on its thread and ask for the lock again), and the emulation's
// memory comes from its own heap (WaitHeap.h), not from the C library's,
// which the handler may have interrupted.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "common/rangemap/AtomicMapWrapPayload.h"
#include "interpose/ptrace/wait/WaitHeap.h"

class PTraceDispatcher;
class RecursiveMutex;

namespace nsw {

struct WaitEventRecord {
  int reportPid = 0;  // the process the event is filed under
  siginfo_t eventInfo{};
  uint8_t publishedByTracer = 0;
};

class SharedWaiterLocked;

// A condition for sleepers on the global wait lock: a count that each
// broadcast raises, slept on by futex with the lock released and the
// sleeper's signals open (its handlers may run and wait themselves).
struct WaitCond {
  WaitCond() = default;
  WaitCond(const WaitCond&) = delete;
  WaitCond& operator=(const WaitCond&) = delete;
  // Both with the lock held. Sleep returns with it held again, woken,
  // interrupted by a signal or spuriously: the caller checks again.
  void Broadcast();
  void Sleep(SharedWaiterLocked& locked);
  std::atomic<int32_t> broadcasts{0};
};

struct WaiterEntry {
  WaitCond cond;
  int waiting = 0;
  WaitMap<int, bool> threads;  // thread id -> waiting now
};

struct SavedAction {
  struct sigaction action {};
  bool saved = false;
};

using GroupMap = tavo::AtomicMapWrapPayload<int, tavo::CopyableAtomicInt, int, std::less<int>,
                                            WaitAllocator<std::pair<const int, tavo::CopyableAtomicInt>>>;

class SharedWaiter {
 public:
  // The process's instance, created on first use.
  static SharedWaiter& Instance();
  // The instance when one exists, else null; never allocates (signal handlers).
  static SharedWaiter* Existing();

  // The wait entry of every emulated wait: idtype P_ALL, P_PID or P_PGID;
  // tracer null for the program's own waits. 0 with the event in info
  // (si_pid 0 when WNOHANG found nothing ready), or -1 with errno.
  static int Wait(int idtype, int id, siginfo_t* info, int options, PTraceDispatcher* tracer);

  // Files an event; with publishedByTracer, also releases a hand-off of its
  // pid and wakes its waiter. Answers the pid it is filed under.
  int PublishEvent(const siginfo_t& info, bool publishedByTracer);
  void RegisterTracedPid(int pid, int value);
  void ListenerDone(int pid, bool clearRoot);
  // The root's end is posted but its tracer goes on with the tracees it
  // left: the tracer's waits for root wait on while this process has
  // children, and the program's waits count that tracer no longer.
  // ListenerDone ends it.
  void TraceOnAfterRoot(int root);
  // Ends the tracer's current or next wait for root with ECANCELED (it is
  // to hand its tracees over).
  void InterruptTracerWait(int root);
  void RecordForkParent(int child, int root);
  bool NotifyProcessGroupChanged(int pid);
  // Starts a listener thread through the fork thread; the event thread
  // waits for the callback instead of ending while no child exists.
  int LaunchForkAndListenerThread(std::function<void(std::function<void(int)>)> forkFn);

  // Adds a lock that the fork handlers hold across fork; answers how many
  // are registered. Takes no lock (called from static initialisers).
  static int RegisterForkLock(RecursiveMutex* lock);
  // The SIGCONT handler of the event thread; also called directly with
  // (SIGCONT, null, null) to refresh the process groups.
  static void RefreshGroupingsOnSigcont(int signo, siginfo_t* info, void* context);

  int EventThreadState();

  // ---- below: the emulation's own parts, public for its files and tests.

  int FindAndTakeEvent(int target, bool tracer, int options, int* error, siginfo_t* out);
  int StoreEvent(const siginfo_t& info, bool publishedByTracer);
  int TgidOf(int pid);
  bool IsActiveFork(int pid);
  bool DetermineIfActiveForkUnderLock(int target);
  int GroupOf(int pid);
  int OwnGroup();
  WaitCond* FindWaiterCondition(int pid);
  WaitCond* RegisterWaiter(int id, bool tracer);
  void DeactivateWaiter(int id, bool tracer);
  void RemoveWaiter(int id, bool tracer);
  bool SetKnownFork(int pid, int value);
  bool HasActiveKnownFork(int pid);
  void UpdateKnownListenerGroupingsLockless();
  void RegisterListenerGroupingUnderLock(int pid, int group);
  // Drops the group of a process whose exit the program has taken: no
  // record of it is left to match, and every group refresh would ask the
  // kernel about it again.
  void ForgetGroupOfReaped(const siginfo_t& taken);
  void ReleaseHandoff(int pid);
  void StartEventThread(bool launchPending);
  // Whether an event that may concern target is on its way: one the event
  // thread holds, or one the kernel still keeps for this process.
  bool EventMayStillCome(int target);
  // Whether a tracer still holds a process the target covers: the tracer
  // may have reaped it already and not yet published what the program sees.
  bool TracerStillHolds(int target);
  void WakeEveryWaiter();
  // After a record for the program was filed: its SIGCHLD handler, if any,
  // must hear of it (it may have run before the record was there).
  static void RaiseSigchldForProgram();
  void EventThreadMain();
  void ForkThreadMain(sigset_t listenerMask);
  void PostLaunchRequest(std::function<void(std::function<void(int)>)> forkFn,
                         std::function<void(int)> callback);
  void SetEventState(int state);
  void WaitEventState(int state);
  static void ProbeSigcont(int signo, siginfo_t* info, void* context);
  static bool CurrentEventConcerns(SharedWaiter& w, int target, int code, int pid);

  // Launch handshake: 0 idle, 2 posted, 3 taken.
  std::mutex launchMutex;
  std::condition_variable launchCond;
  int launchState = 0;
  std::function<void(std::function<void(int)>)> launchForkFn;
  std::function<void(int)> launchCallback;
  bool forkThreadRunning = false;  // guarded by the global wait lock
  // Event thread: 0 none, 1 launch pending, 2 launched child exists, 3
  // started without launch, 4 looping. Guarded by eventMutex.
  std::mutex eventMutex;
  std::condition_variable eventCond;
  std::atomic<int> eventThreadState{0};  // read lock-free by the SIGCONT handler
  std::atomic<void*> eventStackMarker{nullptr};  // written by the event thread only
  std::atomic<int> eventThreadTid{0};            // written by the event thread only
  std::atomic<int> forkThreadTid{0};             // written by the fork thread only
  int forkHandoffPid = 0;
  std::mutex forkHandoffMutex;
  std::condition_variable forkHandoffCond;
  int forkHandoffState = 0;  // 1 waiting for the tracer, 2 released
  // The event thread's receive buffer while it is in (or about to enter)
  // its blocking waitid; set without the lock, cleared under it.
  std::atomic<siginfo_t*> currentInfo{nullptr};
  // 0 none, 17/18 SIGCONT seen (event thread idle / holding an event), 33
  // the event thread's waitid answered nothing, 34 an event. An atomic
  // woken by futex: the SIGCONT probe handler must never take a lock.
  std::atomic<int32_t> probeState{0};
  WaitMap<int, int> knownForks;
  WaitMap<std::pair<int, uint8_t>, WaiterEntry> waiterRegistry;
  SavedAction probeSigcontSaved;
  SavedAction eventSigcontSaved;
  WaitMap<int, int> forkParents;
  WaitSet<int> rootsTracedOn;       // TraceOnAfterRoot
  WaitSet<int> interruptedTracers;  // InterruptTracerWait, until the tracer sees it
  WaitVector<WaitEventRecord> pendingEvents;
  GroupMap listenerGroupings;  // read without the lock
  int ownGroup = 0;
};

// The global wait lock.
pthread_mutex_t& WaitLock();

// SharedWaiterLocked: the instance together with the global wait lock,
// held with the thread's signals blocked but for the faults.
class SharedWaiterLocked {
 public:
  SharedWaiterLocked() : waiter_(SharedWaiter::Instance()) { lock(); }
  ~SharedWaiterLocked() {
    if (held_) unlock();
  }
  SharedWaiterLocked(const SharedWaiterLocked&) = delete;
  SharedWaiterLocked& operator=(const SharedWaiterLocked&) = delete;
  SharedWaiter* operator->() { return &waiter_; }
  SharedWaiter& get() { return waiter_; }
  void unlock();
  void lock();
  // The thread's signal mask from before the lock was taken.
  const sigset_t& callerMask() const { return savedMask_; }

 private:
  SharedWaiter& waiter_;
  bool held_ = false;
  sigset_t savedMask_{};
};

using SigcontHandler = void (*)(int, siginfo_t*, void*);
// Installs handler for SIGCONT (SA_SIGINFO, SIGCHLD blocked while it runs),
// keeping the action it replaces in saved.
void InstallSigcontAction(SigcontHandler handler, SavedAction& saved);
// Puts the saved action back only while handler is still the installed
// one: a handler someone installed meanwhile stays.
void RestoreSigcontAction(SigcontHandler handler, SavedAction& saved);
void FutexWake(std::atomic<int32_t>& word);

// The process's status file: (ppid << 32) | tgid, 0 when unreadable.
uint64_t ReadProcStatus(int pid);

}  // namespace nsw
