#include "interpose/ptrace/Keeper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "interpose/ptrace/FuseMount.h"
#include "interpose/ptrace/PTraceDispatcher.h"
#include "interpose/ptrace/wait/SharedWaiter.h"
#include "libc/RealFunctions.h"

namespace {

// Plain pthread objects: a fork child sets them up afresh.
pthread_mutex_t gLoopLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gLoopCond = PTHREAD_COND_INITIALIZER;
std::atomic<bool> gHandingOver{false};  // one ending thread at a time

struct Loop {
  PTraceDispatcher* dispatcher;
  int root;
};

// Guarded by gLoopLock; never destroyed, exit handlers read it.
std::vector<Loop>* gLoops = nullptr;

// How long the ending thread waits for the tracers to stop their trees,
// and then for the keeper to continue them.
constexpr int kHandOverSeconds = 3;
constexpr int kResumeSeconds = 3;

// seconds from now on clock.
timespec DeadlineIn(clockid_t clock, int seconds) {
  timespec at;
  clock_gettime(clock, &at);
  at.tv_sec += seconds;
  return at;
}

// The parent's loops run on threads a fork child does not have.
void ForgetLoopsInChild() {
  gLoopLock = PTHREAD_MUTEX_INITIALIZER;
  gLoopCond = PTHREAD_COND_INITIALIZER;
  gLoops = new std::vector<Loop>;
  gHandingOver.store(false);
}

void InstallOnce() {
  static const bool installed = [] {
    gLoops = new std::vector<Loop>;
    pthread_atfork(nullptr, nullptr, ForgetLoopsInChild);
    std::atexit(HandTraceesToKeeper);
    return true;
  }();
  (void)installed;
}

struct Tree {
  PTraceDispatcher* dispatcher;
  int root;
  std::vector<PTraceDispatcher::HandedTask> tasks;
};

// The keeper's body: one tracer thread per tree (a tracee answers only to
// the thread that seized it), then the end, without exit handlers: the
// program's state copied into this process is not ours to close.
[[noreturn]] void KeeperMain(const std::vector<Tree>& trees, int resumedFd) {
  // Readers of the program's output must not wait for the keeper. Its
  // messages still reach a terminal or a file.
  if (resumedFd >= 0 && resumedFd <= STDERR_FILENO) {
    resumedFd = real_fcntl(resumedFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);  // a closed stream's number
  }
  int null = real_open("/dev/null", O_RDWR);
  if (null >= 0) {
    (void)real_dup2(null, STDIN_FILENO);
    (void)real_dup2(null, STDOUT_FILENO);
    struct stat errors {};
    if (real_fstat(STDERR_FILENO, &errors) == 0 &&
        (S_ISFIFO(errors.st_mode) || S_ISSOCK(errors.st_mode))) {
      (void)real_dup2(null, STDERR_FILENO);
    }
    if (null > STDERR_FILENO) (void)real_close(null);
  }
  // The ending process waits for the close of resumedFd.
  std::atomic<size_t> stillStopped{trees.size()};
  const std::function<void()> resumed = [&stillStopped, resumedFd] {
    if (stillStopped.fetch_sub(1) == 1 && resumedFd >= 0) (void)real_close(resumedFd);
  };
  std::vector<std::thread> tracers;
  for (const Tree& tree : trees) {
    try {
      tracers.emplace_back([tree, &resumed] { (void)tree.dispatcher->Keep(tree.root, tree.tasks, resumed); });
    } catch (const std::system_error&) {
      (void)tree.dispatcher->Keep(tree.root, tree.tasks, resumed);  // no thread: this one traces
    }
  }
  for (std::thread& tracer : tracers) tracer.join();
  // No tracee is left to use the mount, whether it came with the trees or
  // this process made it; no destructor would unmount it.
  std::shared_ptr<FuseMountLifetime> mount = LiveFuseMount();
  if (mount && mount->UnmountsHere()) mount->Unmount();
  (void)syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

// Until the keeper has closed its end of the pipe (every task the
// hand-over stopped runs again), at most kResumeSeconds.
void AwaitResumed(int fd) {
  const timespec deadline = DeadlineIn(CLOCK_MONOTONIC, kResumeSeconds);
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long left = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    if (left <= 0) return;
    pollfd end{fd, POLLIN, 0};
    const int ready = poll(&end, 1, static_cast<int>(left));
    if (ready > 0) return;  // closed (or a byte, which the keeper never writes)
    if (ready < 0 && errno != EINTR) return;
  }
}

}  // namespace

void RegisterTracingLoop(PTraceDispatcher* dispatcher, int root) {
  InstallOnce();
  pthread_mutex_lock(&gLoopLock);
  gLoops->push_back({dispatcher, root});
  pthread_mutex_unlock(&gLoopLock);
}

void UnregisterTracingLoop(PTraceDispatcher* dispatcher) {
  pthread_mutex_lock(&gLoopLock);
  for (size_t i = 0; i < gLoops->size(); ++i) {
    if ((*gLoops)[i].dispatcher != dispatcher) continue;
    gLoops->erase(gLoops->begin() + static_cast<long>(i));
    break;
  }
  pthread_cond_broadcast(&gLoopCond);
  pthread_mutex_unlock(&gLoopLock);
}

void AwaitKeeperForked(PTraceDispatcher* dispatcher) {
  pthread_mutex_lock(&gLoopLock);
  pthread_cond_broadcast(&gLoopCond);
  while (dispatcher->HandOverState() != PTraceDispatcher::kKeeperForked) {
    pthread_cond_wait(&gLoopCond, &gLoopLock);
  }
  pthread_mutex_unlock(&gLoopLock);
}

void HandTraceesToKeeper() {
  if (!gLoops || gHandingOver.exchange(true)) return;
  pthread_mutex_lock(&gLoopLock);
  // Loops already handed over (waiting to return) are not asked again.
  std::vector<Loop> asked;
  for (const Loop& loop : *gLoops) {
    if (loop.dispatcher->HandOverState() != PTraceDispatcher::kNoHandOver) continue;
    loop.dispatcher->AskHandOver();
    nsw::SharedWaiter::Instance().InterruptTracerWait(loop.root);
    asked.push_back(loop);
  }
  // Each loop either hands over or ends on its own and unregisters (its
  // dispatcher may then be gone: only the registered ones are looked at).
  auto registered = [](const Loop& loop) {
    for (const Loop& other : *gLoops) {
      if (other.dispatcher == loop.dispatcher) return true;
    }
    return false;
  };
  auto allAnswered = [&] {
    for (const Loop& loop : asked) {
      if (registered(loop) && loop.dispatcher->HandOverState() != PTraceDispatcher::kHandedOver) {
        return false;
      }
    }
    return true;
  };
  const timespec deadline = DeadlineIn(CLOCK_REALTIME, kHandOverSeconds);
  while (!allAnswered()) {
    if (pthread_cond_timedwait(&gLoopCond, &gLoopLock, &deadline) == ETIMEDOUT) break;
  }
  std::vector<Tree> trees;
  std::vector<PTraceDispatcher*> handed;
  for (const Loop& loop : asked) {
    if (!registered(loop) || loop.dispatcher->HandOverState() != PTraceDispatcher::kHandedOver) {
      continue;
    }
    handed.push_back(loop.dispatcher);
    if (!loop.dispatcher->Handed().empty()) {
      trees.push_back({loop.dispatcher, loop.root, loop.dispatcher->Handed()});
    }
  }
  pthread_mutex_unlock(&gLoopLock);
  // The tracers wait, holding no lock, while the keeper takes its copy.
  // The tracees' paths lead into this process's mount: it must stay while
  // the keeper traces, so the keeper unmounts it and this process no
  // longer does.
  std::shared_ptr<FuseMountLifetime> mount = trees.empty() ? nullptr : LiveFuseMount();
  if (mount && !mount->UnmountsHere()) mount.reset();
  int resumed[2] = {-1, -1};
  pid_t keeper = -1;
  if (!trees.empty()) {
    if (pipe2(resumed, O_CLOEXEC) != 0) resumed[0] = resumed[1] = -1;
    keeper = real_fork();
    if (keeper == 0) {
      if (resumed[0] >= 0) (void)real_close(resumed[0]);
      if (mount) mount->PassTo(getpid());
      KeeperMain(trees, resumed[1]);
    }
    if (keeper > 0 && mount) mount->PassTo(keeper);
    if (resumed[1] >= 0) (void)real_close(resumed[1]);
  }
  mount.reset();
  pthread_mutex_lock(&gLoopLock);
  for (PTraceDispatcher* dispatcher : handed) {
    dispatcher->SetHandOverState(PTraceDispatcher::kKeeperForked);
  }
  pthread_cond_broadcast(&gLoopCond);
  pthread_mutex_unlock(&gLoopLock);
  // Not before the keeper has continued what the hand-over stopped: this
  // process's end may orphan their process group, and the kernel sends
  // SIGHUP, which kills, to an orphaned group with a stopped member.
  if (keeper > 0 && resumed[0] >= 0) AwaitResumed(resumed[0]);
  if (resumed[0] >= 0) (void)real_close(resumed[0]);
  gHandingOver.store(false);
}
