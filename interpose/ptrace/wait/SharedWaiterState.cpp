// The wait emulation's state: the instance and its fork handlers, filing
// records, matching a wait against them, the family of known processes and
// their groups, and the registry of waiters.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "interpose/ptrace/RecursiveMutex.h"
#include "interpose/ptrace/wait/SharedWaiter.h"
#include "interpose/ptrace/wait/WaitCodes.h"
#include "libc/RealFunctions.h"
#include "libc/ThreadId.h"

namespace nsw {
namespace {

pthread_mutex_t gWaitLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<SharedWaiter*> gInstance{nullptr};

std::vector<RecursiveMutex*>& ForkLocks() {
  static auto* locks = new std::vector<RecursiveMutex*>;  // lives to exit: fork handlers use it
  return *locks;
}

SharedWaiter* NewInstance() {
  void* memory = WaitHeapAllocate(sizeof(SharedWaiter));
  return new (memory) SharedWaiter;
}

void PrepareFork() {
  if (!gInstance.load()) return;
  for (RecursiveMutex* lock : ForkLocks()) lock->Lock();
  WaitHeapBeforeFork();
}

void ParentAfterFork() {
  if (!gInstance.load()) return;
  WaitHeapAfterFork();
  auto& locks = ForkLocks();
  for (size_t i = locks.size(); i-- > 0;) locks[i]->Unlock();
}

void ChildAfterFork() {
  if (!gInstance.load()) return;
  WaitHeapAfterFork();
  for (RecursiveMutex* lock : ForkLocks()) lock->ResetInForkChild();
  gWaitLock = PTHREAD_MUTEX_INITIALIZER;
  // The parent's instance is abandoned: its threads and waiters do not
  // exist here, and destroying it could wait for them.
  gInstance.store(NewInstance());
}

bool IsRecordOfTracedFamily(const WaitEventRecord& r) {
  return r.publishedByTracer == 0 && r.eventInfo.si_code >= 1 && r.eventInfo.si_code <= 5;
}

}  // namespace

pthread_mutex_t& WaitLock() { return gWaitLock; }

void SharedWaiterLocked::lock() {
  sigset_t blocked;
  sigfillset(&blocked);
  // A fault raised here cannot wait; with it blocked the kernel would kill.
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&blocked, fault);
  pthread_sigmask(SIG_BLOCK, &blocked, &savedMask_);
  WaitHeapCallerBlocksSignals(true);
  pthread_mutex_lock(&WaitLock());
  held_ = true;
}

void SharedWaiterLocked::unlock() {
  held_ = false;
  pthread_mutex_unlock(&WaitLock());
  WaitHeapCallerBlocksSignals(false);
  pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
}

SharedWaiter& SharedWaiter::Instance() {
  SharedWaiter* current = gInstance.load();
  if (current) return *current;
  SharedWaiter* built = NewInstance();
  if (gInstance.compare_exchange_strong(current, built)) {
    pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
    return *built;
  }
  built->~SharedWaiter();
  WaitHeapFree(built, sizeof(SharedWaiter));
  return *current;
}

SharedWaiter* SharedWaiter::Existing() { return gInstance.load(); }

int SharedWaiter::RegisterForkLock(RecursiveMutex* lock) {
  ForkLocks().push_back(lock);
  return static_cast<int>(ForkLocks().size());
}

uint64_t ReadProcStatus(int pid) {
  char path[40];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  int fd = real_open(path, O_RDONLY);
  if (fd < 0) return 0;
  char text[1025];
  ssize_t n = real_read(fd, text, 1024);
  (void)real_close(fd);  // read-only: nothing to lose
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* tgid = strstr(text, "\nTgid:");
  const char* ppid = strstr(text, "\nPPid:");
  if (!tgid || !ppid) return 0;
  // The number starts after the newline, the name, the colon and the tab.
  uint64_t t = static_cast<uint32_t>(strtol(tgid + 7, nullptr, 0));
  uint64_t p = static_cast<uint32_t>(strtol(ppid + 7, nullptr, 0));
  return (p << 32) | t;
}

int SharedWaiter::TgidOf(int pid) {
  auto found = knownForks.find(pid);
  if (found != knownForks.end()) return found->second;
  int tgid = static_cast<int>(ReadProcStatus(pid) & 0xffffffff);
  if (tgid == 0 || tgid == pid) tgid = 0;
  knownForks[pid] = tgid;
  return tgid;
}

bool SharedWaiter::SetKnownFork(int pid, int value) {
  auto found = knownForks.find(pid);
  if (found != knownForks.end() &&
      (found->second == value || (value == 0 && found->second == pid))) {
    return false;
  }
  knownForks[pid] = value;
  return true;
}

bool SharedWaiter::HasActiveKnownFork(int pid) {
  auto found = knownForks.find(pid);
  if (found == knownForks.end() || found->second == 0) return false;
  if (found->second == pid) return true;
  auto leader = knownForks.find(found->second);
  return leader != knownForks.end() && leader->second != 0;
}

int SharedWaiter::StoreEvent(const siginfo_t& info, bool publishedByTracer) {
  int s = info.si_pid;
  int p = TgidOf(s);
  if (p == 0) p = s;
  int report = p;
  if (!HasActiveKnownFork(s)) {
    // A process forked inside a traced family is filed under its root.
    auto parentOf = [&](int pid) {
      auto found = forkParents.find(pid);
      return found == forkParents.end() ? 0 : found->second;
    };
    for (int c = parentOf(p); c != 0;) {
      if (HasActiveKnownFork(c)) {
        report = c;
        break;
      }
      int next = parentOf(c);
      if (next == c) break;
      c = next;
    }
  }
  pendingEvents.push_back({report, info, static_cast<uint8_t>(publishedByTracer ? 1 : 0)});
  return report;
}

int SharedWaiter::FindAndTakeEvent(int target, bool tracer, int options, int* error,
                                   siginfo_t* out) {
  if (!tracer) {
    // A thread of a traced process, or a process forked in a traced tree,
    // that the kernel reported after its tracer had finished: it was
    // never the program's child, and no tracer is left to take it.
    std::erase_if(pendingEvents, [this](const WaitEventRecord& r) {
      return IsRecordOfTracedFamily(r) && r.reportPid != r.eventInfo.si_pid &&
             !HasActiveKnownFork(r.reportPid);
    });
  }
  if (pendingEvents.empty()) return 0;
  size_t taken = pendingEvents.size();
  int answer = 0;
  if (tracer) {
    if (target == -1) return 0;
    for (size_t i = 0; i < pendingEvents.size(); ++i) {
      if (IsRecordOfTracedFamily(pendingEvents[i]) && pendingEvents[i].reportPid == target) {
        taken = i;
        break;
      }
    }
    if (taken == pendingEvents.size()) return 0;
  } else {
    WaitVector<size_t> passedOver;
    for (size_t i = 0; i < pendingEvents.size(); ++i) {
      const WaitEventRecord& r = pendingEvents[i];
      bool matches = target == -1 || (target > 0 && (target == r.reportPid || target == r.eventInfo.si_pid)) ||
                     (target < -1 && GroupOf(r.reportPid) == target);
      if (!matches) continue;
      if (IsRecordOfTracedFamily(r) && HasActiveKnownFork(r.reportPid)) {
        if (r.reportPid != r.eventInfo.si_pid ||
            waiterRegistry.count({r.reportPid, uint8_t{1}})) {
          answer = 2;  // the tracer's, or not settled yet
          continue;
        }
      }
      if (!CodeRequested(r.eventInfo.si_code, options)) {
        passedOver.push_back(i);
        continue;
      }
      taken = i;
      // The taken record supersedes the passed-over ones of its own
      // process only: a stop of A stays when B's exit is taken.
      int pid = r.eventInfo.si_pid;
      for (size_t k = passedOver.size(); k-- > 0;) {
        if (pendingEvents[passedOver[k]].eventInfo.si_pid != pid) continue;
        pendingEvents.erase(pendingEvents.begin() + static_cast<long>(passedOver[k]));
        --taken;
      }
      break;
    }
    if (taken == pendingEvents.size()) return answer;
  }
  *error = 0;
  *out = pendingEvents[taken].eventInfo;
  if (!(options & kWnowait)) pendingEvents.erase(pendingEvents.begin() + static_cast<long>(taken));
  return 1;
}

bool SharedWaiter::IsActiveFork(int pid) {
  if (kill(pid, 0) != 0 && errno != EINVAL) return false;
  // A known one is active while it exists, as the kill has just said: a
  // tracer asks this each time it waits for its root's next stop, and
  // need not read the status file to hear it.
  if (knownForks.count(pid)) return true;
  uint64_t status = ReadProcStatus(pid);
  int tgid = static_cast<int>(status & 0xffffffff);
  int ppid = static_cast<int>(status >> 32);
  if (tgid == 0) return false;
  if (!knownForks.count(tgid) && !knownForks.count(ppid) && ppid != getpid()) {
    if (ppid == 0 || ppid == -1 || ppid == pid || !IsActiveFork(ppid)) return false;
  }
  if (pid != tgid) knownForks[pid] = tgid;
  knownForks.emplace(tgid, 0);
  return true;
}

bool SharedWaiter::DetermineIfActiveForkUnderLock(int target) {
  if (target > 0) return IsActiveFork(target);
  // kill(-1, 0) would ask about every process of the machine, a fraction
  // of a millisecond on each wait for any child; the known ones are asked
  // one by one below.
  if (target != -1 && kill(target, 0) != 0 && errno != EINVAL) return false;
  GroupMap::Reader reader(listenerGroupings);
  if (!reader.map()) return false;
  for (const auto& [pid, group] : *reader.map()) {
    if ((target == -1 || group.load() == target) && IsActiveFork(pid)) return true;
  }
  return false;
}

int SharedWaiter::OwnGroup() {
  if (ownGroup == 0) ownGroup = EncodeGroup(getpgid(0));
  return ownGroup;
}

int SharedWaiter::GroupOf(int pid) {
  int stored = 0;
  {
    GroupMap::Reader reader(listenerGroupings);
    if (reader.map()) {
      auto found = reader.map()->find(pid);
      if (found != reader.map()->end()) stored = found->second.load();
    }
  }
  int own = OwnGroup();
  if (stored != 0 && stored != own) return stored;
  // A child still in this process's group may have left it since.
  int group = getpgid(pid);
  if (group < 0) return stored != 0 ? stored : own;
  RegisterListenerGroupingUnderLock(pid, EncodeGroup(group));
  return EncodeGroup(group);
}

void SharedWaiter::RegisterListenerGroupingUnderLock(int pid, int group) {
  if (group > 0) {
    fprintf(stderr,
            "SharedWaiterLocked::ListenerGroupings::RegisterListenerGroupingUnderLock Assert grpid "
            "%i, pid %i\n",
            group, pid);
  }
  (void)listenerGroupings.put(pid, group);  // attempts made: of no interest here
}

void SharedWaiter::ForgetGroupOfReaped(const siginfo_t& taken) {
  if (taken.si_code < 1 || taken.si_code > 3) return;
  (void)listenerGroupings.modifyWith([&](GroupMap::Map& next, GroupMap::Map& current) {
    if (!current.count(taken.si_pid)) return GroupMap::NoChange;
    next = current;
    next.erase(taken.si_pid);
    return GroupMap::Replace;
  });  // attempts made: of no interest here
}

void SharedWaiter::UpdateKnownListenerGroupingsLockless() {
  (void)listenerGroupings.modifyEntries([](int pid, tavo::CopyableAtomicInt& value) {
    int group = getpgid(pid);
    if (group < 0 || EncodeGroup(group) == value.load()) return false;
    value.store(EncodeGroup(group));
    return true;
  });
}

WaitCond* SharedWaiter::FindWaiterCondition(int pid) {
  auto entry = [&](int id) -> WaitCond* {
    auto found = waiterRegistry.find({id, uint8_t{0}});
    return found == waiterRegistry.end() ? nullptr : &found->second.cond;
  };
  if (WaitCond* c = entry(pid)) return c;
  if (WaitCond* c = entry(-1)) return c;
  if (pid > 0) return entry(GroupOf(pid));
  return nullptr;
}

WaitCond* SharedWaiter::RegisterWaiter(int id, bool tracer) {
  WaiterEntry& entry = waiterRegistry[{id, uint8_t{tracer}}];
  bool& mark = entry.threads[tavo::real::CurrentThreadId()];
  if (!mark) {
    mark = true;
    ++entry.waiting;
  }
  return &entry.cond;
}

void SharedWaiter::DeactivateWaiter(int id, bool tracer) {
  WaiterEntry& entry = waiterRegistry[{id, uint8_t{tracer}}];
  bool& mark = entry.threads[tavo::real::CurrentThreadId()];
  if (mark) {
    mark = false;
    --entry.waiting;
  }
}

bool SharedWaiter::TracerStillHolds(int target) {
  for (const auto& [key, entry] : waiterRegistry) {
    const auto& [pid, tracer] = key;
    if (!tracer || pid <= 0 || entry.threads.empty() || rootsTracedOn.count(pid)) continue;
    if (target == -1 || pid == target || (target < -1 && GroupOf(pid) == target)) return true;
  }
  return false;
}

void SharedWaiter::RemoveWaiter(int id, bool tracer) {
  auto found = waiterRegistry.find({id, uint8_t{tracer}});
  if (found == waiterRegistry.end()) return;
  auto mark = found->second.threads.find(tavo::real::CurrentThreadId());
  if (mark != found->second.threads.end()) {
    if (mark->second) --found->second.waiting;
    found->second.threads.erase(mark);
  }
  if (found->second.threads.empty()) waiterRegistry.erase(found);
}

void SharedWaiter::WakeEveryWaiter() {
  for (auto& [key, entry] : waiterRegistry) entry.cond.Broadcast();
}

void SharedWaiter::ReleaseHandoff(int pid) {
  if (pid == 0 || pid != forkHandoffPid) return;
  std::lock_guard<std::mutex> hold(forkHandoffMutex);
  if (forkHandoffState != 1) return;
  volatile uint32_t local = kWaitLocalWord;
  Checkpoint(local, 0x40000000);
  forkHandoffPid = 0;
  forkHandoffState = 2;
  forkHandoffCond.notify_all();
}

int SharedWaiter::PublishEvent(const siginfo_t& info, bool publishedByTracer) {
  int report;
  {
    SharedWaiterLocked locked;
    report = StoreEvent(info, publishedByTracer);
    if (publishedByTracer) {
      ReleaseHandoff(report);
      if (WaitCond* c = FindWaiterCondition(report)) c->Broadcast();
    }
  }
  if (publishedByTracer) RaiseSigchldForProgram();
  return report;
}

void SharedWaiter::RegisterTracedPid(int pid, int value) {
  SharedWaiterLocked locked;
  bool changed = SetKnownFork(pid, value);
  if (pid != value) {
    // A new tracee's first stop may be filed before its parent's fork
    // event makes it known: it is the tracer's all the same.
    bool moved = false;
    for (WaitEventRecord& r : pendingEvents) {
      if (r.eventInfo.si_pid != pid || r.publishedByTracer || r.reportPid == value) continue;
      r.reportPid = value;
      moved = true;
    }
    auto tracer = waiterRegistry.find({value, uint8_t{1}});
    if (moved && tracer != waiterRegistry.end()) tracer->second.cond.Broadcast();
    return;
  }
  if (changed) {
    int group = getpgid(pid);
    if (group >= 0) RegisterListenerGroupingUnderLock(pid, EncodeGroup(group));
  }
  (void)RegisterWaiter(pid, true);  // marks the pid as traced; woken through the registry
}

void SharedWaiter::ListenerDone(int pid, bool clearRoot) {
  SharedWaiterLocked locked;
  if (clearRoot) {
    auto found = knownForks.find(pid);
    if (found != knownForks.end() && found->second == pid) found->second = 0;
  }
  rootsTracedOn.erase(pid);
  interruptedTracers.erase(pid);
  ReleaseHandoff(pid);
  RemoveWaiter(pid, true);
  if (WaitCond* c = FindWaiterCondition(pid)) c->Broadcast();
}

void SharedWaiter::TraceOnAfterRoot(int root) {
  SharedWaiterLocked locked;
  rootsTracedOn.insert(root);
  // A program's wait may sleep on this tracer's account: it counts no more.
  if (WaitCond* c = FindWaiterCondition(root)) c->Broadcast();
}

void SharedWaiter::InterruptTracerWait(int root) {
  SharedWaiterLocked locked;
  interruptedTracers.insert(root);
  auto tracer = waiterRegistry.find({root, uint8_t{1}});
  if (tracer != waiterRegistry.end()) tracer->second.cond.Broadcast();
}

void SharedWaiter::RecordForkParent(int child, int root) {
  SharedWaiterLocked locked;
  forkParents[child] = root;
}

namespace {

bool SendSigcont(int pid) {
  return real_syscall(SYS_tgkill, pid, pid, SIGCONT) == 0;
}

}  // namespace

bool SharedWaiter::NotifyProcessGroupChanged(int pid) {
  if (pid == 0 || pid == getpid()) {
    int parent = getppid();
    if (parent == 0 || parent == -1) {
      SharedWaiterLocked locked;
      ownGroup = EncodeGroup(getpgid(0));
      return false;
    }
    // A parent that runs the emulation refreshes its groups on SIGCONT.
    return SendSigcont(parent);
  }
  SharedWaiterLocked locked;
  int parent = static_cast<int>(ReadProcStatus(pid) >> 32);
  if (parent != getpid()) {
    if (parent == 0 || parent == -1) return false;
    return SendSigcont(parent);
  }
  if (EventThreadState() == 0) return false;
  UpdateKnownListenerGroupingsLockless();
  return true;
}

}  // namespace nsw
