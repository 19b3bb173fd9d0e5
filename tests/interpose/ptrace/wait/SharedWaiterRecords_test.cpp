// How the wait emulation files child events and matches a wait against
// its records: which record a wait takes, which ones it supersedes, what
// belongs to a tracer, and the group encoding. Records are made up with
// pids of no process, so the kernel has nothing to say about them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <climits>

#include "interpose/ptrace/wait/SharedWaiter.h"
#include "interpose/ptrace/wait/WaitCodes.h"

namespace nsw {
namespace {

constexpr int kA = 3999001, kB = 3999002;

siginfo_t Event(int pid, int code, int status = 0) {
  siginfo_t info{};
  info.si_signo = SIGCHLD;
  info.si_code = code;
  info.si_pid = pid;
  info.si_status = status;
  return info;
}

struct Taken {
  int answer;
  int pid;
  int code;
};

Taken Take(SharedWaiter& w, int target, int options, bool tracer = false) {
  siginfo_t out{};
  int error = -1;
  int answer = w.FindAndTakeEvent(target, tracer, options, &error, &out);
  return {answer, out.si_pid, out.si_code};
}

TEST(SharedWaiterRecords, GroupEncodingAndOptionTable) {
  const struct {
    int group, encoded;
  } groups[] = {{5, -5}, {0, INT_MIN}, {INT_MIN, 0}, {-1, 1}, {INT_MAX, -INT_MAX}};
  for (const auto& c : groups) EXPECT_EQ(EncodeGroup(c.group), c.encoded) << c.group;
  const struct {
    int code, option;
  } codes[] = {{1, 4}, {2, 4}, {3, 4}, {4, 0}, {5, 2}, {6, 8}, {0, 0}, {7, 0}, {-1, 0}};
  for (const auto& c : codes) EXPECT_EQ(OptionOfCode(c.code), c.option) << c.code;
}

TEST(SharedWaiterRecords, ExitWithoutStoppedSupersedesTheStopOfItsOwnProcess) {
  SharedWaiter w;
  w.StoreEvent(Event(kA, CLD_STOPPED), false);
  w.StoreEvent(Event(kA, CLD_EXITED, 3), false);
  Taken exit = Take(w, kA, WEXITED);
  EXPECT_EQ(exit.answer, 1);
  EXPECT_EQ(exit.code, CLD_EXITED);
  EXPECT_TRUE(w.pendingEvents.empty());  // the stop went with it

  w.StoreEvent(Event(kA, CLD_STOPPED), false);
  w.StoreEvent(Event(kA, CLD_EXITED), false);
  EXPECT_EQ(Take(w, kA, WEXITED | WSTOPPED).code, CLD_STOPPED);
  EXPECT_EQ(Take(w, kA, WEXITED | WSTOPPED).code, CLD_EXITED);
}

// waitpid(-1) without WUNTRACED that took B's exit also dropped A's stop,
// so a later waitpid(A, WUNTRACED) never saw that A had stopped.
TEST(SharedWaiterRecords, TakingOneChildsExitKeepsAnotherChildsStop) {
  SharedWaiter w;
  w.StoreEvent(Event(kA, CLD_STOPPED, SIGSTOP), false);
  w.StoreEvent(Event(kB, CLD_EXITED), false);
  Taken b = Take(w, -1, WEXITED);
  EXPECT_EQ(b.pid, kB);
  Taken a = Take(w, kA, WEXITED | WSTOPPED);
  EXPECT_EQ(a.answer, 1);
  EXPECT_EQ(a.pid, kA);
  EXPECT_EQ(a.code, CLD_STOPPED);
}

TEST(SharedWaiterRecords, WnowaitLeavesTheRecordAndTrapsMatchEveryOption) {
  SharedWaiter w;
  w.StoreEvent(Event(kA, CLD_TRAPPED), false);
  for (int options : {WEXITED, WSTOPPED, WCONTINUED}) {
    EXPECT_EQ(Take(w, kA, options | kWnowait).code, CLD_TRAPPED) << options;
  }
  EXPECT_EQ(w.pendingEvents.size(), 1u);
  EXPECT_EQ(Take(w, -1, WEXITED).code, CLD_TRAPPED);
  EXPECT_EQ(Take(w, -1, WEXITED).answer, 0);
}

TEST(SharedWaiterRecords, ATracedRootsEventsGoToItsTracerOnly) {
  SharedWaiter w;
  w.knownForks[kA] = kA;  // a traced root, its tracer registered
  (void)w.RegisterWaiter(kA, true);
  w.StoreEvent(Event(kA, CLD_STOPPED), false);
  EXPECT_EQ(Take(w, kA, WSTOPPED).answer, 2);  // the program keeps waiting
  EXPECT_EQ(Take(w, -1, WSTOPPED).answer, 2);
  EXPECT_EQ(Take(w, -1, WSTOPPED, true).answer, 0);  // a tracer names its root
  EXPECT_EQ(Take(w, kA, 0, true).code, CLD_STOPPED);
  // What the tracer publishes is the program's.
  w.StoreEvent(Event(kA, CLD_EXITED), true);
  EXPECT_EQ(Take(w, kA, WEXITED, true).answer, 0);
  EXPECT_EQ(Take(w, kA, WEXITED).code, CLD_EXITED);
}

TEST(SharedWaiterRecords, EventsAreFiledUnderThreadGroupAndTracedRoot) {
  SharedWaiter w;
  const int thread = kB, leader = kA;
  w.knownForks[thread] = leader;
  w.knownForks[leader] = 0;
  EXPECT_EQ(w.StoreEvent(Event(thread, CLD_EXITED), false), leader);
  // A process forked inside a traced family, two generations down.
  const int root = 3999010, child = 3999011, grandchild = 3999012;
  w.knownForks[root] = root;
  w.knownForks[child] = 0;
  w.knownForks[grandchild] = 0;
  w.forkParents[child] = root;
  w.forkParents[grandchild] = child;
  EXPECT_EQ(w.StoreEvent(Event(grandchild, CLD_EXITED), false), root);
  w.knownForks[root] = 0;  // tracing ended
  EXPECT_EQ(w.StoreEvent(Event(grandchild, CLD_EXITED), false), grandchild);
}

// A traced Go program's tracer finished at the root's exit stop, and the
// kernel's reports of its threads' ends came after: the program's wait
// for the root took a thread's exit as the root's.
TEST(SharedWaiterRecords, AThreadsEndIsTheTracersOrNobodys) {
  SharedWaiter w;
  const int thread = kB, root = kA;
  w.knownForks[thread] = root;
  w.knownForks[root] = root;  // traced
  w.StoreEvent(Event(thread, CLD_EXITED), false);
  EXPECT_EQ(Take(w, root, WEXITED).answer, 2);  // the program waits on
  EXPECT_EQ(Take(w, root, WEXITED, true).pid, thread);
  w.knownForks[root] = 0;  // tracing ended
  for (int target : {root, -1}) {
    w.StoreEvent(Event(thread, CLD_EXITED), false);
    w.StoreEvent(Event(root, CLD_EXITED, 7), false);
    EXPECT_EQ(Take(w, target, WEXITED).pid, root) << target;
    EXPECT_TRUE(w.pendingEvents.empty()) << target;
  }
}

TEST(SharedWaiterRecords, GroupWaitsMatchTheStoredGroup) {
  SharedWaiter w;
  w.RegisterListenerGroupingUnderLock(kA, EncodeGroup(777));
  w.StoreEvent(Event(kB, CLD_EXITED), false);
  w.StoreEvent(Event(kA, CLD_EXITED), false);
  EXPECT_EQ(Take(w, EncodeGroup(777), WEXITED).pid, kA);
  EXPECT_EQ(Take(w, EncodeGroup(777), WEXITED).answer, 0);
}

TEST(SharedWaiterRecords, APositiveGroupIsReportedAndStillStored) {
  SharedWaiter w;
  testing::internal::CaptureStderr();
  w.RegisterListenerGroupingUnderLock(kA, 12);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "SharedWaiterLocked::ListenerGroupings::RegisterListenerGroupingUnderLock Assert grpid "
            "12, pid 3999001\n");
  GroupMap::Reader reader(w.listenerGroupings);
  EXPECT_EQ(reader.map()->at(kA).load(), 12);
}

}  // namespace
}  // namespace nsw
