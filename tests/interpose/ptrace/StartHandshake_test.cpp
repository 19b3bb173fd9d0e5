// The tracer's reading of a launched child's start messages: each way a
// start can end, a failed exec followed by another try, and the time
// limit for a child that never execs.
#include "interpose/ptrace/StartHandshake.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

using namespace std::string_literals;

namespace {

enum class Then { kExit, kExec, kHang };

// The fields after then are the expected outcome; RunChild uses only messages and then.
struct Script {
  const char* name;
  std::string messages;  // three bytes each
  Then then;
  int result;
  int execErrno;
  bool seccomp;
  int failedExecs;
};

// RunChild zeroes this before it reads, so the count belongs to one script alone.
int gFailedExecs = 0;
void CountFailedExec() { ++gFailedExecs; }

StartOutcome RunChild(const Script& script, uint32_t andListen = 0) {
  TriggerPipe pipe;
  // Close-on-exec makes a successful exec drop the child's descriptors, so /bin/true doesn't hold
  // the pipe open.
  EXPECT_EQ(pipe.Create(O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    pipe.Select(1);
    // A trailing group shorter than three bytes is not sent.
    for (size_t i = 0; i + 3 <= script.messages.size(); i += 3) {
      (void)pipe.Send(script.messages[i], static_cast<uint8_t>(script.messages[i + 1]),
                      script.messages[i + 2]);
    }
    if (script.then == Then::kExec) execl("/bin/true", "true", nullptr);
    if (script.then == Then::kHang) pause();
    // Also reached when execl fails, since it returns only then. _exit skips the exit handlers and
    // stdio buffers copied from the test process.
    _exit(0);
  }
  pipe.Select(0);
  gFailedExecs = 0;
  StartOutcome outcome = ReadStartMessages(pipe, andListen, CountFailedExec);
  // A hanging child would block waitpid forever. One that has already ended stays a zombie until
  // waitpid, so its pid still names it here.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return outcome;
}

TEST(StartHandshake, EveryWayAStartEnds) {
  const std::string enoent(1, static_cast<char>(ENOENT));
  // Literals such as "\x04" "E" are split because E is a hex digit and would join the escape. The
  // s suffix keeps the zero byte in "S\0S"; without it one byte would remain. The last script
  // sends T4P, T4T, F2F (ENOENT is 2), T4P, T4T: one failed exec is counted, yet the errno ends as
  // 0.
  const Script scripts[] = {
      {"traced with filter", std::string("S\x06P") + "S\0S"s, Then::kExec, 0, 0, true, 0},
      {"traced without filter", "T\x04PT\x04T", Then::kExec, 0, 0, false, 0},
      {"not traced", "E\x04" "E", Then::kExec, kStartNotTraced, 0, false, 0},
      {"preload serves it", "L\x06" "E", Then::kExec, kStartNotTraced, 0, false, 0},
      {"closed before a start", "", Then::kExit, kStartClosedEarly, 0, false, 0},
      {"closed after the start", "T\x04P", Then::kExit, kStartClosedAfterStart, 0, false, 0},
      {"tracing refused", "T\x04PM\x01" "E", Then::kExit, kStartRefused, 0, false, 0},
      {"exec failed, gave up", "T\x04PT\x04TF" + enoent + "F", Then::kExit, -1, ENOENT, false,
       1},
      {"exec failed, then succeeded",
       "T\x04PT\x04TF" + enoent + "FT\x04PT\x04T", Then::kExec, 0, 0, false, 1},
  };
  for (const Script& s : scripts) {
    StartOutcome got = RunChild(s);
    EXPECT_EQ(got.result, s.result) << s.name;
    EXPECT_EQ(got.execErrno, s.execErrno) << s.name;
    EXPECT_EQ(got.seccomp, s.seccomp) << s.name;
    EXPECT_EQ(gFailedExecs, s.failedExecs) << s.name;
  }
}

TEST(StartHandshake, RefusalsAreReportedOnStandardError) {
  testing::internal::CaptureStderr();
  (void)RunChild({"", "T\x04PM\x01" "E", Then::kExit, 0, 0, false, 0});
  (void)RunChild({"", "T\x04PU\x05" "E", Then::kExit, 0, 0, false, 0});
  std::string text = testing::internal::GetCapturedStderr();
  // The code printed is the message's middle byte: 1 from M, 5 from U.
  EXPECT_NE(text.find("[tavo] SPI ERROR: ptrace PTRACE_TRACEME call failed - paths in static "
                      "executables will not be virtualised. Error code 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("[tavo] SPI ERROR: Fusermount capabilities not detected - paths in static "
                      "executables will not be virtualised. Error code 5\n"),
            std::string::npos);
}

// A forked child that never execs is left alone after two seconds.
TEST(StartHandshake, AChildThatNeverExecsTimesOut) {
  // The hanging child sends nothing and keeps the pipe open, so no end of file arrives, unlike
  // "closed before a start".
  StartOutcome got = RunChild({"", "", Then::kHang, 0, 0, false, 0});
  EXPECT_EQ(got.result, kStartTimedOut);
}

}  // namespace
