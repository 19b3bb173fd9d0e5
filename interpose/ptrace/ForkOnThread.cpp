#include "interpose/ptrace/ForkOnThread.h"

#include <asm/prctl.h>
#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "interpose/ptrace/HelperProgram.h"
#include "interpose/ptrace/LaunchAffinity.h"
#include "interpose/ptrace/PTraceDispatcher.h"
#include "interpose/ptrace/ProcessEventHandlers.h"
#include "interpose/ptrace/StartHandshake.h"
#include "interpose/ptrace/SpawnHelperArgs.h"
#include "interpose/ptrace/wait/SharedWaiter.h"
#include "libc/RealFunctions.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

extern "C" {
// Where the C library keeps each thread's rseq area, from the thread
// pointer, and its size (0: the C library registers none).
extern const ptrdiff_t __rseq_offset;
extern const unsigned int __rseq_size;
}

namespace {

constexpr unsigned kRseqSignature = 0x53053053;
constexpr unsigned kRseqAreaLength = 32;
constexpr int kRseqUnregister = 1;

struct ResultBlock {
  std::mutex mutex;
  std::condition_variable cond;
  int result = -2;
  int error = 0;
  bool callerWaiting = false;  // the caller is past the launch, waiting here
};

unsigned long ThreadPointer() {
  unsigned long fs = 0;
  (void)syscall(SYS_arch_prctl, ARCH_GET_FS, &fs);
  return fs;
}

void SetThreadPointer(unsigned long fs) { (void)syscall(SYS_arch_prctl, ARCH_SET_FS, fs); }

// In the child: the kernel still writes the listener's rseq area, which the
// fork child's C library has just given back with the listener's stack.
void MoveRseqRegistration(unsigned long from, unsigned long to) {
  if (__rseq_size == 0) return;
  (void)syscall(SYS_rseq, reinterpret_cast<void*>(from + __rseq_offset), kRseqAreaLength,
                kRseqUnregister, kRseqSignature);
  (void)syscall(SYS_rseq, reinterpret_cast<void*>(to + __rseq_offset), kRseqAreaLength, 0,
                kRseqSignature);
}

#if defined(__SANITIZE_ADDRESS__)
// The lowest address of the calling thread's stack.
uintptr_t StackLow() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  (void)pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  return reinterpret_cast<uintptr_t>(low);
}

// In the child, back on the caller's stack: the frames the caller was
// blocked in when the listener forked never return here, yet the address
// sanitizer still marks their guard bytes, and the calls the child makes
// next reuse that memory. The jump came from another thread's stack, so the
// sanitizer could not clear them itself.
// The caller was a few calls deep: a megabyte covers them and keeps the
// clearing cheap on a main thread whose stack has no limit.
void ForgetDeadFrames(uintptr_t stackLow) {
  constexpr uintptr_t kDeepestWait = uintptr_t{1} << 20;
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t low = here > kDeepestWait ? here - kDeepestWait : 0;
  if (stackLow > low) low = stackLow;
  if (low < here) __asan_unpoison_memory_region(reinterpret_cast<void*>(low), here - low);
}
#endif

void Publish(ResultBlock& block, int result, int error) {
  std::lock_guard<std::mutex> hold(block.mutex);
  block.result = result;
  block.error = error;
  block.cond.notify_all();
}

// A launched child's reports while it starts, taken for the program.
// Until it asks for tracing it is a plain child: the program's stops and
// continues act in the kernel, and their records, filed for the tracer
// during the launch, go on to the program's waits. Once traced and until
// its exec has stopped, a signal stops it for this thread: the signal is
// held back, so that the child can finish its start, and sent again once
// the loop traces it.
class LaunchWatch final : public StartWatch {
 public:
  LaunchWatch(PTraceDispatcher* dispatcher, int pid) : dispatcher_(dispatcher), pid_(pid) {}

  bool ChildStopped() override {
    (void)Collect(WNOHANG);
    return stopped_;
  }

  // The child's first traced stop, or its end (already passed to the
  // program); false when the wait fails.
  bool AwaitFirstStop(siginfo_t* out) {
    if (!Collect(0) || (!firstStop_ && !ended_)) return false;
    *out = firstStop_ ? *firstStop_ : *ended_;
    return true;
  }

  [[nodiscard]] bool Ended() const { return ended_.has_value(); }

  // The signals held back, pending again for the traced child.
  void SendHeldSignals() {
    for (int signal : held_) (void)syscall(SYS_tgkill, pid_, pid_, signal);
    held_.clear();
  }

 private:
  static constexpr int kReportOptions = __WALL | WEXITED | WSTOPPED | WCONTINUED;

  // Takes the child's records until its first stop or its end, or, with
  // WNOHANG, until none is ready; false when a wait fails.
  bool Collect(int noHang) {
    while (!firstStop_ && !ended_) {
      siginfo_t info{};
      if (nsw::SharedWaiter::Wait(P_PID, pid_, &info, kReportOptions | noHang, dispatcher_) != 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (info.si_pid == 0) return true;  // none ready
      Take(info);
    }
    return true;
  }

  void Take(const siginfo_t& info) {
    auto& waiter = nsw::SharedWaiter::Instance();
    switch (info.si_code) {
      case CLD_STOPPED:
      case CLD_CONTINUED:
        stopped_ = info.si_code == CLD_STOPPED;
        (void)waiter.PublishEvent(info, true);
        return;
      case CLD_TRAPPED:
        if (info.si_status == SIGTRAP) {
          firstStop_ = info;  // the exec's
          return;
        }
        if (std::find(held_.begin(), held_.end(), info.si_status) == held_.end()) {
          held_.push_back(info.si_status);
        }
        (void)ptrace(PTRACE_CONT, pid_, nullptr, nullptr);
        return;
      default:
        // Its end: posted before the tracer lets go, as at any root's end.
        // In between, the program's wait would find neither the record nor
        // a tracer holding the root, and answer ECHILD.
        ended_ = info;
        (void)waiter.PublishEvent(info, true);
        return;
    }
  }

  PTraceDispatcher* dispatcher_;
  int pid_;
  bool stopped_ = false;
  std::optional<siginfo_t> firstStop_;
  std::optional<siginfo_t> ended_;
  std::vector<int> held_;
};

// The tracer's part after the fork, on the listener thread: once the
// child's exec has stopped it under tracing, the event loop runs until the
// tree's root ends.
void AwaitStart(PTraceDispatcher* dispatcher, int pid, uint32_t andListen) {
  auto& waiter = nsw::SharedWaiter::Instance();
  dispatcher->MoveRegistrations(PTraceDispatcher::kRootPid, pid, true, true);
  dispatcher->NotifyForkKill(pid, kKindLaunchStarts, 0);
  LaunchWatch watch(dispatcher, pid);
  StartOutcome outcome = ReadStartMessages(dispatcher->Trigger(), andListen, nullptr, &watch);
  siginfo_t first{};
  if (outcome.result == 0 && watch.AwaitFirstStop(&first) && !watch.Ended()) {
    if (outcome.seccomp) dispatcher->SetFlags(PTraceDispatcher::kSeccompActive);
    ReleaseLaunchPin(pid);
    watch.SendHeldSignals();
    (void)dispatcher->Listen(pid);
    return;
  }
  ReleaseLaunchPin(pid);
  dispatcher->NotifyForkKill(pid, kKindLaunchAbandoned, 0);
  waiter.ListenerDone(pid, true);
}

// The tracer thread's part once the launch is made: a failed one (pid
// below 0, with its error) is told and its dispatcher goes; a started
// child is recorded as this thread's tracee, told, and traced until its
// tree's root ends. block lives in the launching caller's frame and is not
// touched after the result is published, nor is *pidOut.
void AfterLaunch(PTraceDispatcher* d, ResultBlock& block, const std::function<void(int)>& callback,
                 int pid, int error, uint32_t andListen, pid_t* pidOut = nullptr) {
  if (pid < 0) {
    callback(-1);
    Publish(block, -1, error);
    delete d;
    return;
  }
  d->Trigger().Select(0);
  d->SetRootPid(pid);
  nsw::SharedWaiter::Instance().RegisterTracedPid(pid, pid);
  if (pidOut) *pidOut = pid;
  callback(pid);
  Publish(block, pid, 0);
  AwaitStart(d, pid, andListen);
  delete d;
}

}  // namespace

ForkOutcome ForkOnThread(uint32_t andListen, ForkFunction forkFn, PTraceDispatcher* dispatcher,
                         PTraceDispatcher** childDispatcher, RegistrationFunction registration) {
  sigjmp_buf context;
#if defined(__SANITIZE_ADDRESS__)
  const uintptr_t callerStackLow = StackLow();
#endif
  if (sigsetjmp(context, 1) != 0) {  // the child, as the caller
#if defined(__SANITIZE_ADDRESS__)
    ForgetDeadFrames(callerStackLow);
#endif
    return {0, 0};
  }

  ResultBlock block;
  const unsigned long callerFs = ThreadPointer();
  stack_t callerAltStack{};
  (void)sigaltstack(nullptr, &callerAltStack);

  // By value but for the block and the context: the task goes on after
  // this frame is gone, and touches only its own copies from Publish on.
  auto task = [&block, &context, andListen, forkFn, dispatcher, childDispatcher, registration,
               callerFs, callerAltStack](std::function<void(int)> callback) {
    PTraceDispatcher* d = dispatcher ? dispatcher : new PTraceDispatcher();
    if (registration) registration(d);
    if (int error = d->Trigger().Create(O_CLOEXEC); error != 0) {
      AfterLaunch(d, block, callback, -1, error, andListen);
      return;
    }
    // The child's jump to the caller's frame runs the cleanups the
    // caller's thread has pushed since, as the C library's unwinding does:
    // a wait of the launch's there would take the launch's lock, which its
    // fork thread may hold at the fork. The wait for this block is the
    // only one left once the caller is here, and its lock is free.
    {
      std::unique_lock<std::mutex> hold(block.mutex);
      block.cond.wait(hold, [&block] { return block.callerWaiting; });
    }
    const unsigned long ownFs = ThreadPointer();
    SetThreadPointer(callerFs);
    int pid = forkFn(nullptr);
    if (pid == 0) {
      // Only async-signal-safe calls until the jump: this thread's stack
      // is one the child's C library counts as free.
      MoveRseqRegistration(ownFs, callerFs);
      (void)sigaltstack(&callerAltStack, nullptr);
      if (childDispatcher) *childDispatcher = d;
      d->Trigger().Select(1);
      siglongjmp(context, 1);
    }
    int error = errno;
    SetThreadPointer(ownFs);
    AfterLaunch(d, block, callback, pid, error, andListen);
  };
  (void)nsw::SharedWaiter::Instance().LaunchForkAndListenerThread(task);
  std::unique_lock<std::mutex> hold(block.mutex);
  block.callerWaiting = true;
  block.cond.notify_all();
  block.cond.wait(hold, [&] { return block.result != -2; });
  if (block.result < 0) return {-1, block.error};
  return {block.result, 0};
}

namespace {

// The caller's attributes (a plain struct in the C library: copied by
// value), or fresh ones, with the caller's signal mask unless they set
// one: the helper is spawned from a listener thread, which blocks what
// the program must receive.
posix_spawnattr_t AttributesWithMask(const posix_spawnattr_t* given, const sigset_t& callerMask) {
  posix_spawnattr_t attr;
  if (given) {
    attr = *given;
  } else {
    (void)posix_spawnattr_init(&attr);
  }
  short flags = 0;
  (void)posix_spawnattr_getflags(&attr, &flags);
  if (!(flags & POSIX_SPAWN_SETSIGMASK)) {
    (void)posix_spawnattr_setsigmask(&attr, &callerMask);
    (void)posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK));
  }
  return attr;
}

}  // namespace

int SpawnX(const SpawnArgs& args, uint32_t andListen, TextFunction folder, TextFunction name,
           PTraceDispatcher* dispatcher, RegistrationFunction registration,
           std::shared_ptr<void> held, const ActionsWithFd& withWriteEnd) {
  const std::string helper = FindHelperProgram(folder ? folder() : std::string(),
                                               name ? name() : std::string());
  if (helper.empty()) {
    delete dispatcher;
    return ENOENT;
  }
  sigset_t callerMask;
  (void)pthread_sigmask(SIG_SETMASK, nullptr, &callerMask);
  const posix_spawnattr_t attr = AttributesWithMask(args.attr, callerMask);

  ResultBlock block;
  auto task = [&block, &args, &helper, &attr, &withWriteEnd, andListen, dispatcher, registration,
               held](std::function<void(int)> callback) {
    PTraceDispatcher* d = dispatcher ? dispatcher : new PTraceDispatcher();
    if (registration) registration(d);
    if (int error = d->Trigger().Create(O_CLOEXEC); error != 0) {
      AfterLaunch(d, block, callback, -1, error, andListen);
      return;
    }
    // The helper inherits the write end: through a first action of its
    // spawn, which takes the close-on-exec mark off in the helper only; else
    // without the mark, here only until the spawn returns.
    const int writeFd = d->Trigger().WriteFd();
    const posix_spawn_file_actions_t* actions = withWriteEnd ? withWriteEnd(writeFd) : nullptr;
    if (!actions) {
      actions = args.actions;
      (void)real_fcntl(writeFd, F_SETFD, 0);
    }
    std::deque<std::string> texts;
    std::vector<char*> argv = SpawnHelperArguments(texts, args.argv, writeFd, andListen, args.path);
    pid_t pid = -1;
    int result = real_posix_spawn(&pid, helper.c_str(), actions, &attr, argv.data(), args.envp);
    AfterLaunch(d, block, callback, result == 0 ? pid : -1, result, andListen, args.pid);
  };
  (void)nsw::SharedWaiter::Instance().LaunchForkAndListenerThread(task);
  std::unique_lock<std::mutex> hold(block.mutex);
  block.cond.wait(hold, [&] { return block.result != -2; });
  return block.result < 0 ? block.error : 0;
}
