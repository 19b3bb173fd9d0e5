// The wait entry: every emulated wait of the program and every wait of a
// tracer, answered from the records that the event thread files, or, while
// no event thread runs, straight from the kernel.
#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>

#include "interpose/ptrace/wait/SharedWaiter.h"
#include "interpose/ptrace/wait/WaitCodes.h"
#include "libc/ProcStat.h"
#include "libc/RealFunctions.h"

namespace nsw {
namespace {

// How long a wait may ask the event thread whether the exit it is
// collecting concerns the waiter: the kernel has already freed the child
// and not yet written the event to the event thread's buffer. The answer
// comes as soon as that thread is seen asleep in its waitid (it holds
// nothing) or back from it; the limit only bounds a thread that is held
// (stopped by a debugger) in between. A fixed few milliseconds would not
// do: on a loaded machine the thread may wait longer than that to run.
constexpr long kProbeNanos = 1000L * 1000 * 1000;
constexpr long kProbeSliceNanos = 1000L * 1000;

void ClearAnswer(siginfo_t* info) {
  info->si_code = 0;
  info->si_pid = 0;
}

int LoadInt(const int* where) { return __atomic_load_n(where, __ATOMIC_ACQUIRE); }

// Whether task tid of this process sleeps ('S' in its stat line).
bool TaskSleeps(int tid) {
  if (tid <= 0) return false;
  char path[48];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  char text[512];
  // The state is the first field after the name.
  const char* close = tavo::real::ReadProcStat(path, text, sizeof text);
  return close && close[1] == ' ' && close[2] == 'S';
}

void FutexWaitFor(std::atomic<int32_t>& word, int32_t seen, long nanos) {
  timespec timeout{0, nanos};
  (void)real_syscall(SYS_futex, reinterpret_cast<long>(&word), FUTEX_WAIT_PRIVATE, seen,
                     reinterpret_cast<long>(&timeout));  // woken, timed out or interrupted: all re-check
}

// The kernel's waitid arguments that name the children a target covers.
void TargetToKernel(int target, idtype_t* idtype, id_t* id) {
  if (target == -1) {
    *idtype = P_ALL;
    *id = 0;
  } else if (target > 0) {
    *idtype = P_PID;
    *id = static_cast<id_t>(target);
  } else {
    *idtype = P_PGID;
    *id = static_cast<id_t>(EncodeGroup(target));  // the encoding is its own inverse
  }
}

}  // namespace

void FutexWake(std::atomic<int32_t>& word) {
  (void)real_syscall(SYS_futex, reinterpret_cast<long>(&word), FUTEX_WAKE_PRIVATE, INT_MAX);
}

void WaitCond::Broadcast() {
  broadcasts.fetch_add(1);
  FutexWake(broadcasts);
}

void WaitCond::Sleep(SharedWaiterLocked& locked) {
  // Read under the lock: a broadcast after the unlock changes the count,
  // and the futex then returns at once.
  int32_t seen = broadcasts.load();
  locked.unlock();
  (void)real_syscall(SYS_futex, reinterpret_cast<long>(&broadcasts), FUTEX_WAIT_PRIVATE, seen,
                     0L);  // woken, interrupted or changed already: the caller checks again
  locked.lock();
}

bool SharedWaiter::CurrentEventConcerns(SharedWaiter& w, int target, int code, int pid) {
  if (code < 1 || code > 3) return false;
  if (target == 0 || target == -1) return true;
  auto known = [&](int p) {
    auto found = w.knownForks.find(p);
    return found == w.knownForks.end() ? 0 : found->second;
  };
  if (target < -1) {
    int member = known(pid) != 0 ? known(pid) : pid;
    GroupMap::Reader reader(w.listenerGroupings);
    if (!reader.map()) return false;
    auto found = reader.map()->find(member);
    return found != reader.map()->end() && found->second.load() == target;
  }
  return target == pid || known(pid) == target || known(target) == pid;
}

namespace {

// Whether the kernel holds no child, running or finished, that the target
// covers (ptrace children count: a traced tree's members are ours).
bool KernelHasNoSuchChild(int target) {
  idtype_t idtype;
  id_t id;
  TargetToKernel(target, &idtype, &id);
  siginfo_t peek{};
  return real_waitid(idtype, id, &peek, kEventPollOptions | kWnowait) != 0 && errno == ECHILD;
}

}  // namespace

bool SharedWaiter::EventMayStillCome(int target) {
  auto inHand = [&] {
    siginfo_t* current = currentInfo.load();
    if (!current) return false;
    int pid = LoadInt(&current->si_pid);
    return pid != 0 && CurrentEventConcerns(*this, target, LoadInt(&current->si_code), pid);
  };
  if (inHand()) return true;
  // Children the kernel still holds for this target (running, or an event
  // not yet collected): the answer is 0 unless there is none at all.
  if (!KernelHasNoSuchChild(target)) return true;
  if (!currentInfo.load()) return false;
  // The event thread may be between the kernel's release of the child and
  // its answer: give it a moment to say (it signals before it takes the
  // lock that this waiter holds). A SIGCONT meanwhile ends the wait early.
  // A WNOHANG wait asks too: ECHILD for a child whose exit is on its way
  // would be final, and only a child that has just ended makes it wait.
  InstallSigcontAction(ProbeSigcont, probeSigcontSaved);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int32_t state = probeState.load();
    if (state == 34 || state == 33 || state == 17) break;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long spent = (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
    if (spent >= kProbeNanos || TaskSleeps(eventThreadTid.load())) break;
    FutexWaitFor(probeState, state, kProbeSliceNanos);
  }
  RestoreSigcontAction(ProbeSigcont, probeSigcontSaved);
  return inHand();
}

void SharedWaiter::ProbeSigcont(int, siginfo_t*, void*) {
  SharedWaiter* w = Existing();
  if (!w) return;
  int32_t state = w->probeState.load();
  if (state > 15) return;
  siginfo_t* current = w->currentInfo.load();
  int32_t seen = current && LoadInt(&current->si_pid) != 0 ? 18 : 17;
  // No lock: the interrupted thread may be the one that would hold it.
  if (w->probeState.compare_exchange_strong(state, seen)) FutexWake(w->probeState);
}

int SharedWaiter::Wait(int idtype, int id, siginfo_t* info, int options, PTraceDispatcher* tracer) {
  if (idtype < 0 || idtype > 2 || !info) {
    errno = EINVAL;
    return -1;
  }
  const bool isTracer = tracer != nullptr;
  uint32_t& word = WaiterCheckpointWord();
  word = (word & ~0xf0u) |
         (isTracer ? 0x10u : idtype == P_PID ? 0x20u : idtype == P_PGID ? 0x40u : 0x80u);
  SharedWaiterLocked locked;
  SharedWaiter& w = locked.get();
  int target = -1;
  if (idtype == P_PID) {
    if (w.SetKnownFork(id, isTracer ? id : 0)) {
      int group = getpgid(id);
      if (group >= 0) w.RegisterListenerGroupingUnderLock(id, EncodeGroup(group));
    }
    target = id;
  } else if (idtype == P_PGID) {
    target = id == 0 ? w.OwnGroup() : EncodeGroup(id);
    w.UpdateKnownListenerGroupingsLockless();
  }

  int error = 0;
  int found = w.FindAndTakeEvent(target, isTracer, options, &error, info);
  if (found == 1) {
    Checkpoint(word, 0x10000);
    if (!isTracer && !(options & kWnowait)) w.ForgetGroupOfReaped(*info);
    errno = 0;
    return 0;
  }
  if (isTracer) {
    w.ReleaseHandoff(target);
    if (options & WNOHANG) {
      ClearAnswer(info);
      return 0;
    }
  }
  bool registered = false;
  for (bool first = true;; first = false) {
    if (!first) {
      Checkpoint(word, 0x4000);
      found = w.FindAndTakeEvent(target, isTracer, options, &error, info);
      if (found == 1) {
        Checkpoint(word, 0x10000);
        break;
      }
    }
    if (isTracer && w.interruptedTracers.erase(target)) {
      error = ECANCELED;
      break;
    }
    if (w.EventThreadState() == 0) {
      // No event thread: the kernel answers directly. A tracer takes the
      // events of all its tracees, which its records file under the root.
      ClearAnswer(info);
      idtype_t kind = isTracer && idtype == P_PID ? P_ALL : static_cast<idtype_t>(idtype);
      if (real_waitid(kind, static_cast<id_t>(id), info, options | WNOHANG) != 0) {
        error = errno;
        break;
      }
      if (info->si_code != 0) break;
      // Nothing is ready. A wait that answers now needs no event thread:
      // the kernel keeps the events. Only a wait that sleeps starts one;
      // starting a thread allocates, which a SIGCHLD handler's WNOHANG
      // wait must not.
      if (options & WNOHANG) break;
      w.StartEventThread(false);
    }
    // A process waited for by pid counts as family even when it is none
    // of ours (waitpid(1)); the kernel's word that no such child exists
    // keeps that wait from sleeping for ever.
    // A tracer that goes on after its root's end has tracees as long as
    // this process has children at all (its records say whose they are).
    bool familyLives = (w.DetermineIfActiveForkUnderLock(target) &&
                        (target <= 0 || isTracer || !KernelHasNoSuchChild(target))) ||
                       (isTracer && w.rootsTracedOn.count(target) && !KernelHasNoSuchChild(-1));
    if (found == 0 && !familyLives && (isTracer || !w.TracerStillHolds(target)) &&
        !w.EventMayStillCome(target)) {
      Checkpoint(word, 0x20000);
      error = ECHILD;
      break;
    }
    if (options & WNOHANG) {
      ClearAnswer(info);
      break;
    }
    // Registered again on each round: a handler that ran on this thread
    // while it slept may have waited for the same target and removed the
    // mark on its way out.
    WaitCond* cond = w.RegisterWaiter(target, isTracer);
    registered = true;
    Checkpoint(word, 0x1000);
    cond->Sleep(locked);
    Checkpoint(word, 0x2000);
  }
  Checkpoint(word, 0x2000000);
  if (error == 0 && !isTracer && !(options & kWnowait)) w.ForgetGroupOfReaped(*info);
  if (isTracer) {
    w.DeactivateWaiter(target, true);
  } else if (registered) {
    // Only a wait that slept removes the mark: a handler's wait must not
    // remove that of the wait it interrupted.
    w.RemoveWaiter(target, false);
  }
  locked.unlock();
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace nsw
