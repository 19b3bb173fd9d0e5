// The moving parts of the wait emulation: the event thread, the only
// collector of child events once it runs; the fork thread, which starts
// the listener (tracer) threads; and the SIGCONT handling by which a
// process learns that a child's group changed.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "interpose/ptrace/wait/SharedWaiter.h"
#include "interpose/ptrace/wait/WaitCodes.h"
#include "libc/RealFunctions.h"
#include "libc/ThreadId.h"

namespace nsw {
namespace {

template <class F>
void StartDetached(F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "thread constructor failed");
  }
}

// Listener threads run on stacks of our own. A listener forks, and the
// child runs the fork handlers on the listener's stack before it jumps
// back to the caller's. The child's C library counts the stacks it gave
// the parent's other threads as free, the listener's among them, so a
// thread a handler starts could be handed the very stack the child stands
// on: both would write the same frames. A stack the C library did not
// allocate it never hands out again.
class ListenerThreads {
 public:
  ListenerThreads() = default;
  ListenerThreads(const ListenerThreads&) = delete;
  ListenerThreads& operator=(const ListenerThreads&) = delete;

  void Start(std::function<void()> body) {
    FreeEnded();
    Stack stack = MapStack();
    if (!stack.base) {
      StartDetached(std::move(body));  // no memory for our own: the common road
      return;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, static_cast<char*>(stack.base) + stack.guard,
                          stack.length - stack.guard);
    auto* owned = new std::function<void()>(std::move(body));
    pthread_t thread;
    int error = pthread_create(&thread, &attr, Run, owned);
    pthread_attr_destroy(&attr);
    if (error != 0) {
      munmap(stack.base, stack.length);
      body = std::move(*owned);
      delete owned;
      StartDetached(std::move(body));
      return;
    }
    started_.push_back({thread, stack});
  }

 private:
  struct Stack {
    void* base = nullptr;
    size_t length = 0;  // the guard page included
    size_t guard = 0;
  };
  struct Started {
    pthread_t thread;
    Stack stack;
  };

  static void* Run(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
  }

  // As large as the C library would make it, a guard page below.
  static Stack MapStack() {
    size_t size = 0;
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) == 0) {
      (void)pthread_attr_getstacksize(&defaults, &size);
      pthread_attr_destroy(&defaults);
    }
    constexpr size_t kFallbackSize = size_t{8} << 20;
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = kFallbackSize;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size = (size + page - 1) / page * page;
    void* base = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return {};
    (void)mprotect(base, page, PROT_NONE);  // without it an overflow still faults at the map's end
    return {base, size + page, page};
  }

  // Only a joined thread's stack is surely out of use.
  void FreeEnded() {
    for (size_t i = 0; i < started_.size();) {
      if (pthread_tryjoin_np(started_[i].thread, nullptr) == 0) {
        munmap(started_[i].stack.base, started_[i].stack.length);
        started_[i] = started_.back();
        started_.pop_back();
      } else {
        ++i;
      }
    }
  }

  std::vector<Started> started_;
};

// The event thread takes no signal a program handler could want, so that
// no handler runs on it while it holds the global wait lock; SIGCONT
// (group changes) and the synchronous faults stay open.
void BlockSignalsOfEventThread() {
  sigset_t all;
  sigfillset(&all);
  for (int open : {SIGCONT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&all, open);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

bool IsHandler(const struct sigaction& action, SigcontHandler handler) {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == handler;
}

}  // namespace

void InstallSigcontAction(SigcontHandler handler, SavedAction& saved) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGCHLD);
  struct sigaction previous {};
  if (real_sigaction(SIGCONT, &action, &previous) != 0) return;
  // Installed twice (a probe during a probe): the first saved action stays.
  if (!IsHandler(previous, handler)) {
    saved.action = previous;
    saved.saved = true;
  }
}

void RestoreSigcontAction(SigcontHandler handler, SavedAction& saved) {
  struct sigaction installed {};
  if (!saved.saved || real_sigaction(SIGCONT, nullptr, &installed) != 0) return;
  if (!IsHandler(installed, handler)) return;
  struct sigaction replaced {};
  (void)real_sigaction(SIGCONT, &saved.action, &replaced);  // a failure keeps ours: harmless
  // Someone installed a handler between the query and the swap: keep it.
  if (!IsHandler(replaced, handler)) (void)real_sigaction(SIGCONT, &replaced, nullptr);
  saved.saved = false;
}

int SharedWaiter::EventThreadState() { return eventThreadState.load(); }

void SharedWaiter::SetEventState(int state) {
  std::lock_guard<std::mutex> hold(eventMutex);
  eventThreadState.store(state);
  eventCond.notify_all();
}

void SharedWaiter::WaitEventState(int state) {
  std::unique_lock<std::mutex> hold(eventMutex);
  eventCond.wait(hold, [&] { return eventThreadState.load() == state; });
}

void SharedWaiter::RefreshGroupingsOnSigcont(int signo, siginfo_t* info, void* context) {
  SharedWaiter* w = Existing();
  if (!w) return;
  char here;
  auto* marker = static_cast<char*>(w->eventStackMarker.load());
  bool onEventThread = marker && &here >= marker - 4096 && &here <= marker + 255;
  if (w->eventThreadState.load() != 0 && !onEventThread) w->UpdateKnownListenerGroupingsLockless();
  if (!info) return;
  const struct sigaction& saved = w->eventSigcontSaved.action;
  if (saved.sa_flags & SA_SIGINFO) {
    if (saved.sa_sigaction) saved.sa_sigaction(signo, info, context);
  } else if (saved.sa_handler != SIG_DFL && saved.sa_handler != SIG_IGN &&
             saved.sa_handler != SIG_ERR) {
    saved.sa_handler(signo);
  }
}

void SharedWaiter::RaiseSigchldForProgram() {
  struct sigaction action {};
  if (real_sigaction(SIGCHLD, nullptr, &action) != 0) return;
  bool handled = (action.sa_flags & SA_SIGINFO)
                     ? action.sa_sigaction != nullptr
                     : action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
  if (handled) kill(getpid(), SIGCHLD);
}

void SharedWaiter::StartEventThread(bool launchPending) {
  SetEventState(launchPending ? 1 : 3);
  StartDetached([this] { EventThreadMain(); });
}

void SharedWaiter::PostLaunchRequest(std::function<void(std::function<void(int)>)> forkFn,
                                     std::function<void(int)> callback) {
  launchForkFn = std::move(forkFn);
  launchCallback = std::move(callback);
  std::unique_lock<std::mutex> hold(launchMutex);
  launchState = 2;
  launchCond.notify_all();
  launchCond.wait(hold, [&] { return launchState == 3; });
  launchState = 0;
}

int SharedWaiter::LaunchForkAndListenerThread(
    std::function<void(std::function<void(int)>)> forkFn) {
  SharedWaiterLocked locked;
  if (EventThreadState() != 0) {
    SetEventState(1);
  } else {
    StartEventThread(true);
  }
  if (!forkThreadRunning) {
    // Started on the first launch of this event thread's life: a process
    // that only waits for its children needs none. The listeners it starts
    // take the launching thread's signal mask, as it was before the lock.
    sigset_t launcherMask = locked.callerMask();
    forkThreadRunning = true;
    StartDetached([this, launcherMask] { ForkThreadMain(launcherMask); });
  }
  PostLaunchRequest(std::move(forkFn), [this](int) { SetEventState(2); });
  return 0;
}

void SharedWaiter::ForkThreadMain(sigset_t listenerMask) {
  // One fork thread at a time uses it; never destroyed, as a listener
  // may outlive every fork thread.
  static auto* listeners = new ListenerThreads();
  forkThreadTid.store(tavo::real::CurrentThreadId());
  for (;;) {
    std::function<void(std::function<void(int)>)> forkFn;
    std::function<void(int)> callback;
    {
      std::unique_lock<std::mutex> hold(launchMutex);
      launchCond.wait(hold, [&] { return launchState == 2; });
      forkFn = launchForkFn;
      callback = launchCallback;
      // The poster goes on at once: it is to wait for the listener's
      // fork, which need not wait for it to wake after the thread's start.
      launchState = 3;
      launchCond.notify_all();
    }
    if (!forkFn) {
      forkThreadTid.store(0);
      return;
    }
    // Listeners start the traced children, which must inherit the
    // program's signal mask, not this thread's.
    listeners->Start([forkFn, callback, listenerMask] {
      pthread_sigmask(SIG_SETMASK, &listenerMask, nullptr);
      forkFn(callback);
    });
  }
}

void SharedWaiter::EventThreadMain() {
  uint32_t& word = EventCheckpointWord();
  word |= 0xf0;
  volatile uint32_t local = kEventLocalWord;
  int marker = 0;
  eventStackMarker.store(&marker);
  eventThreadTid.store(tavo::real::CurrentThreadId());
  BlockSignalsOfEventThread();
  {
    SharedWaiterLocked locked;
    InstallSigcontAction(RefreshGroupingsOnSigcont, eventSigcontSaved);
  }
  if (EventThreadState() == 1) WaitEventState(2);
  {
    SharedWaiterLocked locked;
    UpdateKnownListenerGroupingsLockless();
  }
  SetEventState(4);
  Checkpoint(word, 0x100);

  siginfo_t buffer;
  for (;;) {
    Checkpoint(word, 0x1000);
    memset(&buffer, 0, sizeof buffer);
    currentInfo.store(&buffer);
    int rc = real_waitid(P_ALL, 0, &buffer, kEventWaitOptions);
    int failure = rc == 0 ? 0 : errno;
    probeState.store(rc == 0 && buffer.si_pid != 0 ? 34 : 33);
    FutexWake(probeState);
    Checkpoint(word, 0x2000);
    SharedWaiterLocked locked;
    Checkpoint(word, 0x4000);
    currentInfo.store(nullptr);
    probeState.store(0);
    if (rc != 0) {
      if (failure == EINTR) {
        Checkpoint(word, 0x400000);
        continue;
      }
      if (failure == EINVAL) {
        fprintf(stderr,
                "ZimraLinik: Static error: EINVAL - the options are invalid - options W_SEXA %i "
                "0x%08x - assertion to follow.\n",
                kEventWaitOptions, kEventWaitOptions);
      } else if (failure != ECHILD) {
        fprintf(stderr, "ZimraLinik: Static error: Unexpected error code is %i - assertion to follow.\n",
                failure);
      }
      Checkpoint(word, 0x20000);
      if (EventThreadState() == 1) {
        // A child is about to be launched: wait for it instead of ending.
        locked.unlock();
        WaitEventState(2);
        Checkpoint(word, 0x200000);
        locked.lock();
      }
      buffer.si_code = 0;
      buffer.si_pid = 0;
      int polled = real_waitid(P_ALL, 0, &buffer, kEventPollOptions);
      Checkpoint(word, 0x4000);
      if (polled != 0) {
        // No child left: every waiter re-checks and ends or finds its record.
        // SIGCONT goes back first: once the state is 0 a new event thread
        // may start and install its own handler.
        WakeEveryWaiter();
        RestoreSigcontAction(RefreshGroupingsOnSigcont, eventSigcontSaved);
        if (forkThreadRunning) PostLaunchRequest({}, {});  // ends the fork thread
        forkThreadRunning = false;
        SetEventState(0);
        break;
      }
      if (buffer.si_code == 0 || buffer.si_pid == 0) continue;
    }
    int report = StoreEvent(buffer, false);
    int group = TgidOf(report);
    WaitCond* target = FindWaiterCondition(report);
    auto tracerEntry = waiterRegistry.find({report, uint8_t{1}});
    bool forTracer = buffer.si_code >= 1 && buffer.si_code <= 5 && group != 0 &&
                     tracerEntry != waiterRegistry.end();
    if (forTracer) {
      Checkpoint(local, 0x10000000);
      forkHandoffPid = report;
      std::lock_guard<std::mutex> hold(forkHandoffMutex);
      forkHandoffState = 1;
      target = &tracerEntry->second.cond;
    }
    if (target) {
      Checkpoint(word, 0x100000);
      target->Broadcast();
    } else {
      Checkpoint(word, 0x80000);
    }
    locked.unlock();
    if (forTracer) {
      // The tracer deals with this stop before the next event of its tree
      // is collected.
      Checkpoint(local, 0x20000000);
      std::unique_lock<std::mutex> hold(forkHandoffMutex);
      forkHandoffCond.wait(hold, [&] { return forkHandoffState != 1; });
      Checkpoint(local, 0x80000000);
    } else {
      RaiseSigchldForProgram();
    }
    (void)listenerGroupings.Reclaim();  // what readers still hold goes next time
  }
  eventStackMarker.store(nullptr);
  eventThreadTid.store(0);
  Checkpoint(word, 0x2000000);
}

}  // namespace nsw
