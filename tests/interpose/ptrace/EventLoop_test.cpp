// The event loop's parts that need no tracee: a wait's siginfo as a
// TraceEvent and back, its diagnostic text; moving, copying and dropping a
// pid's registrations; the thread-group table's release of an ended root;
// and the end events that HandleEvent hands to the fork/kill handlers.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <memory>
#include <string>

#include "interpose/ptrace/PTraceDispatcher.h"
#include "interpose/ptrace/SysCallHandlers.h"
#include "interpose/ptrace/TraceEvent.h"
#include "interpose/ptrace/TracerState.h"

namespace {

siginfo_t Info(int signo, int code, int pid, int status) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = signo;
  info.si_code = code;
  info.si_pid = pid;
  info.si_status = status;
  return info;
}

TEST(TraceEvent, ReadsAWaitsAnswerAndRendersIt) {
  const struct {
    siginfo_t info;
    uint16_t error;
    uint8_t code;
    uint32_t status;
    int pid;
    std::string text;
  } cases[] = {
      {Info(SIGCHLD, CLD_EXITED, 41, 3), 0, CLD_EXITED, 3, 41,
       "{child 41 code \x01   status 3}"},
      {Info(SIGCHLD, CLD_TRAPPED, 42, 0x705), 0, CLD_TRAPPED, 0x705, 42,
       "{child 42 code \x04   status 1797}"},
      {Info(SIGUSR1, -6, 43, 0), TraceEvent::kNotChildEvent, SIGUSR1,
       static_cast<uint32_t>(-6), 43, "{not child event 10 code 4294967290}"},
  };
  for (const auto& c : cases) {
    TraceEvent event = TraceEvent::FromSiginfo(c.info);
    EXPECT_EQ(event.error, c.error) << c.text;
    EXPECT_EQ(event.code, c.code) << c.text;
    EXPECT_EQ(event.status, c.status) << c.text;
    EXPECT_EQ(event.pid, c.pid) << c.text;
    EXPECT_EQ(event.Render(), c.text);
  }
  EXPECT_EQ(TraceEvent::FromError(ECHILD).Render(), "{returned error 10 = No child processes}");
  EXPECT_FALSE(TraceEvent::FromError(ECHILD).Ended());

  siginfo_t back = TraceEvent::FromSiginfo(Info(SIGCHLD, CLD_KILLED, 44, SIGKILL)).ToSiginfo();
  EXPECT_EQ(back.si_signo, SIGCHLD);
  EXPECT_EQ(back.si_code, CLD_KILLED);
  EXPECT_EQ(back.si_pid, 44);
  EXPECT_EQ(back.si_status, SIGKILL);
}

struct Nothing : SysCallHandlerBase {
  bool OnSysCall(PTraceDispatcher::SysCallListIterator&) override { return true; }
};

struct Counter : ForkKillHandler {
  explicit Counter(std::string* log) : log(log) {}
  bool OnForkKill(PTraceDispatcher::ForkKillListIterator& event) override {
    *log += std::to_string(event.kind) + "/" + std::to_string(event.status) + " ";
    return true;
  }
  std::string* log;
};

size_t Keyed(const PTraceDispatcher::SysCallMap& map, int pid) {
  size_t n = 0;
  for (const auto& [key, list] : map) n += key.second == pid ? list.size() : 0;
  return n;
}

TEST(EventLoopRegistrations, MoveCopyAndDropFollowThePid) {
  PTraceDispatcher d;
  auto handler = std::make_shared<Nothing>();
  std::string log;
  auto events = std::make_shared<Counter>(&log);
  (void)d.RegisterSysCall(PTraceDispatcher::kRootPid, 2, handler);
  (void)d.RegisterSysCall(PTraceDispatcher::kRootPid, 4, handler);
  (void)d.RegisterSysCall(PTraceDispatcher::kAnyPid, 4, handler);
  (void)d.RegisterForkKill(PTraceDispatcher::kRootPid, 33, events);

  d.MoveRegistrations(PTraceDispatcher::kRootPid, 100, true, false);
  EXPECT_EQ(Keyed(d.SysCalls(), 100), 2u);
  EXPECT_EQ(Keyed(d.SysCalls(), PTraceDispatcher::kRootPid), 0u);
  EXPECT_EQ(d.ForkKills().count({33, PTraceDispatcher::kRootPid}), 1u) << "fork/kill map not chosen";
  d.MoveRegistrations(PTraceDispatcher::kRootPid, 100, false, true);

  d.CopyRegistrations(100, 101, true, true);
  d.CopyRegistrations(100, 101, true, true);  // a second copy appends
  EXPECT_EQ(Keyed(d.SysCalls(), 100), 2u);
  EXPECT_EQ(Keyed(d.SysCalls(), 101), 4u);
  EXPECT_EQ(d.ForkKills().at({33, 101}).size(), 2u);

  d.DropRegistrations(101, true, true);
  EXPECT_EQ(Keyed(d.SysCalls(), 101), 0u);
  EXPECT_EQ(d.ForkKills().count({33, 101}), 0u);
  EXPECT_EQ(Keyed(d.SysCalls(), PTraceDispatcher::kAnyPid), 1u) << "the wildcard stays";
  EXPECT_EQ(events.use_count(), 2) << "the dropped entries let go of the handler";

  // A non-trap event goes to the pid's handlers as code | 0x20 with the status.
  EXPECT_EQ(d.HandleEvent(TraceEvent::FromSiginfo(Info(SIGCHLD, CLD_EXITED, 100, 9))), -2);
  EXPECT_EQ(log, "33/9 ");
}

TEST(ThreadGroupTable, ReleasingAnEndedRootDropsItsTasksRegistrations) {
  ThreadGroupTable::ClearForTest();
  PTraceDispatcher d;
  auto handler = std::make_shared<Nothing>();
  for (int task : {200, 201, 202, 300}) (void)d.RegisterSysCall(task, 2, handler);
  ThreadGroupTable::Set(200, -3);  // a process with two threads
  ThreadGroupTable::Set(201, 200);
  ThreadGroupTable::Set(202, 200);
  ThreadGroupTable::Set(300, -1);  // another process
  EXPECT_EQ(ThreadGroupTable::LiveTaskCount(201), 3);
  EXPECT_EQ(ThreadGroupTable::ThreadsOf(200), (std::vector<int32_t>{201, 202}));

  ThreadGroupTable::ReleaseProcess(201, &d);  // a thread: nothing
  EXPECT_EQ(Keyed(d.SysCalls(), 201), 1u);
  ThreadGroupTable::ReleaseProcess(200, &d);
  for (int task : {200, 201, 202}) EXPECT_EQ(Keyed(d.SysCalls(), task), 0u) << task;
  EXPECT_EQ(Keyed(d.SysCalls(), 300), 1u);
  EXPECT_EQ(ThreadGroupTable::Lookup(200), 0);
  EXPECT_EQ(ThreadGroupTable::Lookup(201), 200) << "entries are not removed";
  ThreadGroupTable::ClearForTest();
}

}  // namespace
