// Handler registration and dispatch: keys, wildcards and pid codes, the
// order in which one stop runs its handlers and when it stops, exit
// notifications held weakly, and the ptrace options the event handlers
// ask for.
#include "interpose/ptrace/PTraceDispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "interpose/ptrace/SysCallHandlers.h"

namespace {

struct Recording : SysCallHandlerBase {
  Recording(std::string* log, char name, bool goOn = true, bool wantsExit = false)
      : log(log), name(name), goOn(goOn), wantsExit(wantsExit) {}
  bool OnSysCall(PTraceDispatcher::SysCallListIterator&) override {
    *log += name;
    return goOn;
  }
  bool ExtraResult() override { return wantsExit; }
  void ExtraNotify(PTraceDispatcher::SysCallListIterator&) override { *log += '!'; }
  std::string* log;
  char name;
  bool goOn, wantsExit;
};

struct EventRecording : ForkKillHandler {
  EventRecording(std::string* log, char name, std::function<void()> during = {})
      : log(log), name(name), during(std::move(during)) {}
  bool OnForkKill(PTraceDispatcher::ForkKillListIterator&) override {
    *log += name;
    if (during) during();
    return true;
  }
  std::string* log;
  char name;
  std::function<void()> during;
};

constexpr int kPid = 4711;
constexpr int kOpen = 2;

TEST(PTraceDispatcher, OneStopRunsWildcardsFirstAndEachGroupNewestFirst) {
  for (bool bStops : {false, true}) {
    PTraceDispatcher d;
    std::string log;
    d.RegisterSysCall(PTraceDispatcher::kAnyPid, -1, std::make_shared<Recording>(&log, 'A'));
    d.RegisterSysCall(PTraceDispatcher::kAnyPid, kOpen, std::make_shared<Recording>(&log, 'B', !bStops));
    d.RegisterSysCall(kPid, kOpen, std::make_shared<Recording>(&log, 'C'));
    d.RegisterSysCall(kPid, kOpen, std::make_shared<Recording>(&log, 'D'));
    d.RegisterSysCall(kPid + 1, kOpen, std::make_shared<Recording>(&log, 'X'));
    d.RegisterSysCall(kPid, kOpen + 1, std::make_shared<Recording>(&log, 'Y'));
    PTraceDispatcher::SysCallListIterator stop(kPid, &d, kOpen);
    stop.RunEntry(d.SysCalls());
    EXPECT_EQ(log, bStops ? "AB" : "ABDC");
    EXPECT_EQ(d.StateFlags() & PTraceDispatcher::kHandlerRunning, 0u);
  }
}

TEST(PTraceDispatcher, ExitNotificationSkipsAHandlerWhoseRegistrationWasDropped) {
  PTraceDispatcher d;
  std::string log;
  d.RegisterSysCall(kPid, kOpen, std::make_shared<Recording>(&log, 'K', true, true));
  d.RegisterSysCall(PTraceDispatcher::kAnyPid, kOpen, std::make_shared<Recording>(&log, 'G', true, true));
  PTraceDispatcher::SysCallListIterator stop(kPid, &d, kOpen);
  stop.RunEntry(d.SysCalls());
  d.SysCalls().erase({kOpen, kPid});
  stop.RunExit();
  EXPECT_EQ(log, "GK!");  // only the handler still registered hears the exit
}

TEST(PTraceDispatcher, PidCodesResolveWhenRegistering) {
  PTraceDispatcher d;
  std::string log;
  auto h = std::make_shared<Recording>(&log, 'h');
  d.RegisterSysCall(PTraceDispatcher::kOwnPid, 1, h);
  d.RegisterSysCall(PTraceDispatcher::kParentPid, 1, h);
  d.RegisterSysCall(PTraceDispatcher::kRootPid, 1, h);  // root not known yet: kept as the code
  d.SetRootPid(999);
  d.RegisterSysCall(PTraceDispatcher::kRootPid, 2, h);
  d.RegisterSysCall(PTraceDispatcher::kAnyPid, 3, h);
  for (auto key : {std::pair{1, int(getpid())}, std::pair{1, int(getppid())}, std::pair{1, -252},
                   std::pair{2, 999}, std::pair{3, -255}}) {
    EXPECT_EQ(d.SysCalls().count(key), 1u) << key.first << "," << key.second;
  }
  EXPECT_EQ(d.SysCalls().size(), 5u);
}

TEST(PTraceDispatcher, PermittedSetRefusesNumbersOutsideIt) {
  PTraceDispatcher d;
  std::string log;
  auto h = std::make_shared<Recording>(&log, 'h');
  EXPECT_TRUE(d.RegisterSysCall(kPid, 400, h));  // empty set: every number
  std::vector<bool> permitted(335, true);
  permitted[7] = false;
  d.SetPermittedSysCalls(permitted);
  EXPECT_FALSE(d.RegisterSysCall(kPid, 400, h));
  EXPECT_FALSE(d.RegisterSysCall(kPid, -1, h));
  EXPECT_FALSE(d.RegisterSysCall(kPid, 335, h));
  EXPECT_FALSE(d.RegisterSysCall(kPid, 7, h));
  EXPECT_TRUE(d.RegisterSysCall(kPid, 334, h));
  EXPECT_EQ(d.SysCalls().size(), 2u);
}

TEST(PTraceDispatcher, EventKindsAskForTheirPtraceOptions) {
  PTraceDispatcher d;
  std::string log;
  auto h = std::make_shared<EventRecording>(&log, 'e');
  for (int kind : {1, 3, 6, 33}) d.RegisterForkKill(kPid, kind, h);
  EXPECT_EQ(d.ExtraOptions(), 0x4Au);
  d.RegisterForkKill(PTraceDispatcher::kAnyPid, 4, h);
  EXPECT_EQ(d.ExtraOptions(), 0x5Au);
}

TEST(PTraceDispatcher, EventHandlerErasingItsOwnEntryEndsOnlyItsGroup) {
  PTraceDispatcher d;
  std::string log;
  d.RegisterForkKill(PTraceDispatcher::kAnyPid, 1, std::make_shared<EventRecording>(&log, 'w'));
  d.RegisterForkKill(kPid, 1, std::make_shared<EventRecording>(&log, 'o'));
  d.RegisterForkKill(kPid, 1, std::make_shared<EventRecording>(&log, 'p', [&] {
    d.ForkKills().erase({1, kPid});
  }));
  d.RegisterForkKill(PTraceDispatcher::kAnyPid, 1, std::make_shared<EventRecording>(&log, 'v', [&] {
    d.ForkKills().erase({1, PTraceDispatcher::kAnyPid});
  }));
  PTraceDispatcher::ForkKillListIterator event(kPid, &d, 1, 0);
  event.Notify(d.ForkKills());
  EXPECT_EQ(log, "vp");  // 'w' and 'o' lost their entries while the run went on
}

TEST(PTraceDispatcher, SnippetsAreRefusedOnceTracingStarted) {
  PTraceDispatcher d;
  EXPECT_TRUE(d.AddSeccompSnippet(2, {{0x06, 0, 0, 0}}));
  d.SetFlags(PTraceDispatcher::kListening);
  EXPECT_FALSE(d.AddSeccompSnippet(2, {{0x06, 0, 0, 0}}));
  EXPECT_EQ(d.Snippets().at(2).size(), 1u);
}

}  // namespace
