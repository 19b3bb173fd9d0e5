// The wait entry over real children: answers from the kernel before any
// event thread runs, from the event thread's records after, the event
// thread's start and end, WNOHANG, stops and group waits, a fork child's
// fresh state, SIGCONT chaining and many waiters at once. Every test runs
// under an alarm: a hang is the likely failure.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "interpose/ptrace/PTraceDispatcher.h"
#include "interpose/ptrace/RecursiveMutex.h"
#include "interpose/ptrace/wait/SharedWaiter.h"
#include "interpose/ptrace/wait/WaitCodes.h"

namespace nsw {
namespace {

class WaitEmulation : public testing::Test {
 protected:
  void SetUp() override { alarm(30); }
  void TearDown() override { alarm(0); }
};

struct Answer {
  int rc;
  int error;
  siginfo_t info;
};

Answer WaitFor(int idtype, int id, int options) {
  Answer a{};
  errno = 0;
  a.rc = SharedWaiter::Wait(idtype, id, &a.info, options, nullptr);
  a.error = errno;
  return a;
}

pid_t ChildExiting(int code) {
  pid_t pid = fork();
  if (pid == 0) _exit(code);
  return pid;
}

// A child that runs until Release: it exits when the pipe's write end
// closes.
struct HeldChild {
  HeldChild() {
    if (pipe(fds) != 0) abort();
    pid = fork();
    if (pid == 0) {
      // Only its own read end: another held child's write end kept here
      // would keep that child from ever seeing the end.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != fds[0]) close(fd);
      }
      char c;
      (void)!read(fds[0], &c, 1);
      _exit(7);
    }
    close(fds[0]);
  }
  void Release() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  ~HeldChild() { Release(); }
  int fds[2];
  pid_t pid;
};

// A child that runs body with the read end of a pipe whose write end the
// test gets in *gate; body's answer is its exit status.
template <class F>
pid_t ForkGated(int* gate, F body) {
  int go[2];
  if (pipe(go) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    _exit(body(go[0]));
  }
  close(go[0]);
  *gate = go[1];
  return pid;
}

// In a gated child: until the test writes a byte or closes the gate.
void PassGate(int fd) {
  char c;
  (void)!read(fd, &c, 1);
}

// Until the event thread has reached a state, or ended.
void AwaitEventState(bool running) {
  SharedWaiter& w = SharedWaiter::Instance();
  while ((w.EventThreadState() == 4) != running) sched_yield();
}

// Starts the event thread as a wait that sleeps does (one that answers at
// once starts none) and waits until it collects.
void StartEventThread() {
  SharedWaiter& w = SharedWaiter::Instance();
  while (w.EventThreadState() != 4) {
    {
      SharedWaiterLocked locked;
      if (locked->EventThreadState() == 0) locked->StartEventThread(false);
    }
    sched_yield();  // an earlier thread may still be ending
  }
}

size_t PendingRecords() {
  SharedWaiterLocked locked;
  return locked->pendingEvents.size();
}

bool ExitFiled(pid_t pid) {
  SharedWaiterLocked locked;
  for (const auto& r : locked->pendingEvents) {
    if (r.eventInfo.si_pid == pid && r.eventInfo.si_code == CLD_EXITED) return true;
  }
  return false;
}

TEST_F(WaitEmulation, RefusesABadIdtypeOrNoSiginfo) {
  siginfo_t info;
  errno = 0;
  EXPECT_EQ(SharedWaiter::Wait(3, 0, &info, WEXITED, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(SharedWaiter::Wait(P_ALL, 0, nullptr, WEXITED, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(SharedWaiter::Instance().EventThreadState(), 0);
}

TEST_F(WaitEmulation, BeforeAnyEventThreadTheKernelAnswers) {
  pid_t child = ChildExiting(5);
  siginfo_t peek{};
  ASSERT_EQ(waitid(P_PID, child, &peek, WEXITED | WNOWAIT), 0);  // it has exited
  Answer a = WaitFor(P_PID, child, WEXITED);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.info.si_pid, child);
  EXPECT_EQ(a.info.si_code, CLD_EXITED);
  EXPECT_EQ(a.info.si_status, 5);
  EXPECT_EQ(SharedWaiter::Instance().EventThreadState(), 0);
  Answer none = WaitFor(P_PID, 1, WEXITED);  // not a child of ours
  EXPECT_EQ(none.rc, -1);
  EXPECT_EQ(none.error, ECHILD);
}

TEST_F(WaitEmulation, WnohangAnswersAtOnceAlsoWhileTheEventThreadIdles) {
  SharedWaiter& w = SharedWaiter::Instance();
  AwaitEventState(false);  // an earlier test's thread ending
  HeldChild held;
  for (int round = 0; round < 2; ++round) {
    Answer a = WaitFor(P_ALL, 0, WEXITED | WNOHANG);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.info.si_pid, 0);
    // The first answered by the kernel: a wait that does not sleep starts
    // no event thread, as it may run in a SIGCHLD handler.
    EXPECT_EQ(w.EventThreadState(), round == 0 ? 0 : 4);
    if (round == 0) StartEventThread();
  }
  // A process that is not our child, while the event thread runs: once
  // waited for by pid, it counted as family and the wait slept for ever.
  for (int options : {WEXITED, WEXITED | WNOHANG}) {
    Answer none = WaitFor(P_PID, 1, options);
    EXPECT_EQ(none.rc, -1);
    EXPECT_EQ(none.error, ECHILD);
  }
  held.Release();
  Answer a = WaitFor(P_PID, held.pid, WEXITED);
  EXPECT_EQ(a.info.si_pid, held.pid);
  EXPECT_EQ(a.info.si_status, 7);
}

TEST_F(WaitEmulation, StopThenExitOfOneChild) {
  for (bool withStopped : {false, true}) {
    HeldChild keeper;  // keeps the event thread running
    StartEventThread();
    pid_t child = fork();
    if (child == 0) {
      raise(SIGSTOP);
      _exit(3);
    }
    Answer stop = WaitFor(P_PID, child, WSTOPPED | kWnowait);
    ASSERT_EQ(stop.info.si_code, CLD_STOPPED);
    kill(child, SIGCONT);
    while (!ExitFiled(child)) sched_yield();  // after the stop (and the continue, when seen)
    Answer first = WaitFor(P_PID, child, WEXITED | (withStopped ? WSTOPPED : 0));
    EXPECT_EQ(first.info.si_code, withStopped ? CLD_STOPPED : CLD_EXITED) << withStopped;
    if (withStopped) {
      Answer exit = WaitFor(P_PID, child, WEXITED | WSTOPPED);
      EXPECT_EQ(exit.info.si_code, CLD_EXITED);
      EXPECT_EQ(exit.info.si_status, 3);
    }
    EXPECT_EQ(PendingRecords(), 0u);  // what the exit superseded is gone
    keeper.Release();
    EXPECT_EQ(WaitFor(P_PID, keeper.pid, WEXITED).info.si_pid, keeper.pid);
  }
}

TEST_F(WaitEmulation, KilledChildrenAndGroupWaits) {
  HeldChild keeper;
  StartEventThread();
  HeldChild killed;
  kill(killed.pid, SIGKILL);
  Answer k = WaitFor(P_PID, killed.pid, WEXITED);
  EXPECT_EQ(k.info.si_code, CLD_KILLED);
  EXPECT_EQ(k.info.si_status, SIGKILL);

  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t leader = fork();
  if (leader == 0) {
    setpgid(0, 0);  // leaves our group
    close(go[1]);
    (void)!write(ready[1], "r", 1);
    char c;
    (void)!read(go[0], &c, 1);
    _exit(9);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // A wait for it learns its new group while it lives.
  EXPECT_EQ(WaitFor(P_PID, leader, WEXITED | WNOHANG).info.si_pid, 0);
  close(go[1]);
  ASSERT_EQ(WaitFor(P_PID, leader, WEXITED | kWnowait).info.si_pid, leader);
  for (int fd : {ready[0], ready[1], go[0]}) close(fd);
  pid_t ours = ChildExiting(4);
  Answer own = WaitFor(P_PGID, 0, WEXITED);  // passes over the older record of the leader
  EXPECT_EQ(own.info.si_pid, ours);
  Answer moved = WaitFor(P_PGID, leader, WEXITED);
  EXPECT_EQ(moved.info.si_pid, leader);
  EXPECT_EQ(moved.info.si_status, 9);
  keeper.Release();
  (void)WaitFor(P_PID, keeper.pid, WEXITED);
}

TEST_F(WaitEmulation, TheEventThreadEndsWithTheLastChildAndWakesEveryWaiter) {
  HeldChild held;
  std::atomic<int> got{0}, echild{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      Answer a = i == 0 ? WaitFor(P_PID, held.pid, WEXITED) : WaitFor(P_ALL, 0, WEXITED);
      if (a.rc == 0 && a.info.si_pid == held.pid) ++got;
      if (a.rc == -1 && a.error == ECHILD) ++echild;
    });
  }
  AwaitEventState(true);
  held.Release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(echild.load(), 2);
  AwaitEventState(false);
  EXPECT_EQ(SharedWaiter::Instance().EventThreadState(), 0);
}

TEST_F(WaitEmulation, AForkChildStartsWithNoneOfItsParentsRecords) {
  HeldChild keeper;
  StartEventThread();
  pid_t exited = ChildExiting(2);
  ASSERT_EQ(WaitFor(P_PID, exited, WEXITED | kWnowait).info.si_pid, exited);
  pid_t forked = fork();
  if (forked == 0) {
    Answer a = WaitFor(P_ALL, 0, WEXITED | WNOHANG);
    _exit(a.rc == -1 && a.error == ECHILD && PendingRecords() == 0 ? 0 : 1);
  }
  Answer f = WaitFor(P_PID, forked, WEXITED);
  EXPECT_EQ(f.info.si_code, CLD_EXITED);
  EXPECT_EQ(f.info.si_status, 0);
  EXPECT_EQ(WaitFor(P_PID, exited, WEXITED).info.si_status, 2);  // still ours
  keeper.Release();
  (void)WaitFor(P_PID, keeper.pid, WEXITED);
}

std::atomic<int> gSigconts{0};

TEST_F(WaitEmulation, SigcontStillReachesTheProgramsHandler) {
  struct sigaction program {};
  program.sa_handler = [](int) { ++gSigconts; };
  sigemptyset(&program.sa_mask);
  ASSERT_EQ(sigaction(SIGCONT, &program, nullptr), 0);
  HeldChild held;
  StartEventThread();
  kill(getpid(), SIGCONT);
  while (gSigconts.load() == 0) sched_yield();
  held.Release();
  (void)WaitFor(P_PID, held.pid, WEXITED);
  AwaitEventState(false);
  struct sigaction after {};
  sigaction(SIGCONT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, program.sa_handler);  // put back when the thread ended
}

TEST_F(WaitEmulation, SixtyFourThreadsWaitForSixtyFourChildren) {
  constexpr int kCount = 64;
  std::vector<std::unique_ptr<HeldChild>> children;
  for (int i = 0; i < kCount; ++i) children.push_back(std::make_unique<HeldChild>());
  std::atomic<int> right{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kCount; ++i) {
    waiters.emplace_back([&, i] {
      Answer a = WaitFor(P_PID, children[i]->pid, WEXITED);
      if (a.rc == 0 && a.info.si_pid == children[i]->pid && a.info.si_status == 7) ++right;
    });
  }
  for (auto& child : children) child->Release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(right.load(), kCount);
}

TEST_F(WaitEmulation, ALaunchKeepsTheEventThreadWaitingForItsChild) {
  SharedWaiter& w = SharedWaiter::Instance();
  while (w.EventThreadState() != 0) sched_yield();  // an earlier test's thread ending
  std::atomic<bool> go{false};
  std::atomic<pid_t> launched{0};
  ASSERT_EQ(w.LaunchForkAndListenerThread([&](std::function<void(int)> started) {
    while (!go.load()) sched_yield();  // held until the test has looked
    pid_t pid = fork();
    if (pid == 0) _exit(6);
    launched = pid;
    started(pid);
  }), 0);
  // No child exists, yet the event thread does not end.
  EXPECT_EQ(w.EventThreadState(), 1);
  go = true;
  while (launched.load() == 0) sched_yield();
  Answer a = WaitFor(P_PID, launched.load(), WEXITED);
  EXPECT_EQ(a.info.si_pid, launched.load());
  EXPECT_EQ(a.info.si_status, 6);
}

// A shell reaps its background jobs from its SIGCHLD handler with WNOHANG.
// The handler could run before the event thread had filed the record and
// never hear of that child again.
std::atomic<int> gReaped{0};

void ReapFromHandler(int) {
  for (;;) {
    siginfo_t info{};
    if (SharedWaiter::Wait(P_ALL, 0, &info, WEXITED | WNOHANG, nullptr) != 0 || info.si_pid == 0) {
      return;
    }
    if (info.si_status == 11) ++gReaped;
  }
}

TEST_F(WaitEmulation, ASigchldHandlerReapingWithWnohangMissesNoChild) {
  HeldChild keeper;
  StartEventThread();
  struct sigaction reap {};
  reap.sa_handler = ReapFromHandler;
  reap.sa_flags = SA_RESTART;
  sigemptyset(&reap.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &reap, nullptr), 0);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  for (int burst = 0; burst < 10; ++burst) {
    // Like a shell, no handler runs while this thread forks.
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    for (int i = 0; i < 20; ++i) ASSERT_GT(ChildExiting(11), 0);
    sigprocmask(SIG_UNBLOCK, &chld, nullptr);
  }
  for (int spins = 0; gReaped.load() < 200 && spins < 5000; ++spins) usleep(1000);
  EXPECT_EQ(gReaped.load(), 200);
  signal(SIGCHLD, SIG_DFL);
  keeper.Release();
  (void)WaitFor(P_PID, keeper.pid, WEXITED);
}

// A tracer thread and a program thread wait for the same child: the stop
// goes to the tracer only, and the program sees the final status that the
// tracer publishes.
TEST_F(WaitEmulation, ATracersEventsAreNotStolenByTheProgram) {
  int gate;
  pid_t child = ForkGated(&gate, [](int fd) {
    PassGate(fd);  // until the tracer is registered
    raise(SIGSTOP);
    return 5;
  });
  SharedWaiter& w = SharedWaiter::Instance();
  PTraceDispatcher dispatcher;
  PTraceDispatcher* tracerContext = &dispatcher;
  std::atomic<bool> registered{false};
  std::vector<int> tracerSaw;
  std::thread tracer([&] {
    w.RegisterTracedPid(child, child);
    registered = true;
    siginfo_t info{};
    for (;;) {
      ASSERT_EQ(SharedWaiter::Wait(P_PID, child, &info, WEXITED | WSTOPPED, tracerContext), 0);
      tracerSaw.push_back(info.si_code);
      if (info.si_code == CLD_STOPPED) kill(child, SIGCONT);
      if (info.si_code == CLD_EXITED) break;
    }
    info.si_status = 55;  // what the tracer passes on
    w.PublishEvent(info, true);
    w.ListenerDone(child, true);
  });
  while (!registered.load()) sched_yield();
  Answer program{};
  std::thread waiter([&] { program = WaitFor(P_PID, child, WEXITED | WSTOPPED); });
  close(gate);
  tracer.join();
  waiter.join();
  EXPECT_EQ(tracerSaw, (std::vector<int>{CLD_STOPPED, CLD_EXITED}));
  EXPECT_EQ(program.rc, 0);
  EXPECT_EQ(program.info.si_code, CLD_EXITED);
  EXPECT_EQ(program.info.si_status, 55);
}


// The program asks only after the tracer has reaped the child and before
// it has published: the child is gone from the kernel, yet the answer is
// the tracer's, not ECHILD.
TEST_F(WaitEmulation, AWaitBetweenTheTracersReapAndItsPublishGetsThePublishedStatus) {
  int gate;
  pid_t child = ForkGated(&gate, [](int fd) {
    PassGate(fd);
    return 5;
  });
  SharedWaiter& w = SharedWaiter::Instance();
  PTraceDispatcher dispatcher;
  std::atomic<bool> registered{false}, reaped{false}, asked{false};
  std::thread tracer([&] {
    w.RegisterTracedPid(child, child);
    registered = true;
    siginfo_t info{};
    ASSERT_EQ(SharedWaiter::Wait(P_PID, child, &info, WEXITED, &dispatcher), 0);
    reaped = true;
    while (!asked.load()) sched_yield();
    usleep(50000);  // the program's wait is under way by now
    info.si_status = 55;
    w.PublishEvent(info, true);
    w.ListenerDone(child, true);
  });
  while (!registered.load()) sched_yield();
  close(gate);
  while (!reaped.load()) sched_yield();
  Answer program{};
  std::thread waiter([&] {
    asked = true;
    program = WaitFor(P_PID, child, WEXITED);
  });
  tracer.join();
  waiter.join();
  EXPECT_EQ(program.rc, 0);
  EXPECT_EQ(program.info.si_code, CLD_EXITED);
  EXPECT_EQ(program.info.si_status, 55);
}


// The tracer's recursive locks are held across fork, so the child finds
// them free however they were held when it was forked.
TEST_F(WaitEmulation, RegisteredLocksAreFreeInAForkChild) {
  static RecursiveMutex lock;
  (void)SharedWaiter::Instance();
  EXPECT_GE(SharedWaiter::RegisterForkLock(&lock), 1);
  lock.Lock();
  testing::internal::CaptureStderr();
  pid_t child = fork();
  if (child == 0) {
    bool fresh = lock.Count() == 0 && !lock.OwnedByCaller();
    std::thread([] {
      lock.Lock();
      lock.Unlock();
    }).join();
    _exit(fresh ? 0 : 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lock.Count(), 1);
  EXPECT_TRUE(lock.OwnedByCaller());
  lock.Unlock();
  Answer a = WaitFor(P_PID, child, WEXITED);
  EXPECT_EQ(a.info.si_code, CLD_EXITED);
  EXPECT_EQ(a.info.si_status, 0);
}


int StoredGroup(pid_t pid) {
  GroupMap::Reader reader(SharedWaiter::Instance().listenerGroupings);
  auto found = reader.map()->find(pid);
  return found == reader.map()->end() ? 0 : found->second.load();
}

// A child that changes its group tells its parent with SIGCONT; the
// parent's groups are refreshed in the handler, so a group wait matches
// the child's new group after it has gone.
TEST_F(WaitEmulation, AChildsGroupChangeReachesItsParentBySigcont) {
  int gate;
  pid_t child = ForkGated(&gate, [](int fd) {
    PassGate(fd);
    setpgid(0, 0);
    if (!SharedWaiter::Instance().NotifyProcessGroupChanged(0)) return 1;
    PassGate(fd);
    return 8;
  });
  // The wait learns its group (ours); the event thread's SIGCONT handler
  // does the refresh.
  EXPECT_EQ(WaitFor(P_PID, child, WEXITED | WNOHANG).info.si_pid, 0);
  StartEventThread();
  EXPECT_EQ(StoredGroup(child), EncodeGroup(getpgid(0)));
  ASSERT_EQ(write(gate, "g", 1), 1);
  while (StoredGroup(child) != EncodeGroup(child)) sched_yield();
  close(gate);
  Answer a = WaitFor(P_PGID, child, WEXITED);
  EXPECT_EQ(a.info.si_pid, child);
  EXPECT_EQ(a.info.si_status, 8);
}

TEST_F(WaitEmulation, TheProbeHandlerPublishesWithoutALock) {
  SharedWaiter& w = SharedWaiter::Instance();
  while (w.EventThreadState() != 0) sched_yield();  // its fields are the event thread's
  siginfo_t inHand{};
  const struct {
    siginfo_t* current;
    int pid;
    int before, after;
  } cases[] = {
      {nullptr, 0, 0, 17},    // event thread not in its wait
      {&inHand, 0, 0, 17},    // idle in its wait
      {&inHand, 123, 0, 18},  // holding an event
      {&inHand, 123, 34, 34}, // already answered: unchanged
  };
  for (const auto& c : cases) {
    inHand.si_pid = c.pid;
    w.currentInfo.store(c.current);
    w.probeState.store(c.before);
    SharedWaiter::ProbeSigcont(SIGCONT, nullptr, nullptr);
    EXPECT_EQ(w.probeState.load(), c.after) << c.pid << " " << c.before;
  }
  w.currentInfo.store(nullptr);
  w.probeState.store(0);
}

// An exit the event thread has taken from the kernel but not yet written
// to its buffer: a wait that finds the child gone asks that thread, and
// must hear of the exit however long the thread waits to run again (a
// loaded machine), yet not wait on a thread asleep in its waitid.
TEST_F(WaitEmulation, AnExitInFlightCountsUntilTheEventThreadSleeps) {
  SharedWaiter& w = SharedWaiter::Instance();
  while (w.EventThreadState() != 0) sched_yield();  // its fields are the event thread's
  const int target = getppid();  // exists, and is no child of ours: the kernel says ECHILD
  for (bool running : {true, false}) {
    siginfo_t inHand{};
    std::atomic<int> tid{0};
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    // A stand-in for the event thread: running for a while before it
    // answers, or asleep with nothing in hand.
    std::thread standIn([&] {
      tid.store(static_cast<int>(gettid()));
      if (running) {
        timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        do {
          clock_gettime(CLOCK_MONOTONIC, &now);
        } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 30);
        __atomic_store_n(&inHand.si_code, CLD_EXITED, __ATOMIC_RELEASE);
        __atomic_store_n(&inHand.si_pid, target, __ATOMIC_RELEASE);
        w.probeState.store(34);
        FutexWake(w.probeState);
      } else {
        char c;
        (void)!read(gate[0], &c, 1);
      }
    });
    while (tid.load() == 0) sched_yield();
    w.currentInfo.store(&inHand);
    w.probeState.store(0);
    w.eventThreadTid.store(tid.load());
    EXPECT_EQ(w.EventMayStillCome(target), running);
    close(gate[1]);
    standIn.join();
    close(gate[0]);
    w.currentInfo.store(nullptr);
    w.probeState.store(0);
    w.eventThreadTid.store(0);
  }
}

}  // namespace
}  // namespace nsw
