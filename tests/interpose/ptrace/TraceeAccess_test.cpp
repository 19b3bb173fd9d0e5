// What the tracer reads and writes of a stopped tracee: argument
// registers, strings through the mem stream and, once it failed, word by
// word, the scratch area, descriptor paths and event messages. The tracee
// is a forked child stopped under PTRACE_TRACEME; it changes its copy of
// the test's memory after the fork, so the reads see the child, not us.
#include "interpose/ptrace/TraceeAccess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "interpose/ptrace/PTraceDispatcher.h"

namespace {

class StoppedTracee : public testing::Test {
 protected:
  void SetUp() override {
    alarm(20);
    page_ = sysconf(_SC_PAGESIZE);
    area_ = static_cast<char*>(
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area_, MAP_FAILED);
    rootFd_ = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(rootFd_, 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(1);
      strcpy(area_, "aligned text");
      strcpy(area_ + 64 + 3, "three in");
      memset(area_ + 128, 'x', 16);
      memset(area_ + page_ - 20, 'g', 20);  // no zero before the end of the mapping
      // Unmapped, not PROT_NONE: the tracer's access reads through that.
      munmap(area_ + page_, page_);
      raise(SIGSTOP);
      _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(child_, &status, 0), child_);
    ASSERT_TRUE(WIFSTOPPED(status));
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    close(rootFd_);
    munmap(area_, 2 * page_);
    alarm(0);
  }
  uint64_t At(long offset) const { return reinterpret_cast<uint64_t>(area_ + offset); }

  long page_ = 0;
  char* area_ = nullptr;
  int rootFd_ = -1;
  pid_t child_ = -1;
  PTraceDispatcher dispatcher_;
};

TEST_F(StoppedTracee, ArgumentIndexesOutsideTheTableNameNoRegister) {
  PTraceDataSysCall stop(child_, &dispatcher_, 0);
  user_regs_struct before, after;
  ASSERT_TRUE(stop.GetRegs(&before));
  EXPECT_EQ(stop.GetArg(10), before.rsp);
  EXPECT_EQ(stop.GetArg(8), before.orig_rax);
  for (int index : {12, -1}) {
    EXPECT_EQ(stop.GetArg(index), ~uint64_t{0}) << index;
    stop.SetArg(index, 0x1234);
  }
  ASSERT_TRUE(stop.GetRegs(&after));
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
  stop.SetArg(11, 0x5678);
  EXPECT_EQ(stop.GetArg(11), 0x5678u);
}

TEST_F(StoppedTracee, StringsByStreamThenByWordsOnceTheStreamFailed) {
  PTraceDataSysCall stop(child_, &dispatcher_, 0);
  EXPECT_EQ(stop.ReadString(0), "");
  EXPECT_EQ(stop.ReadString(At(0)), "aligned text");
  EXPECT_EQ(stop.ReadString(At(67)), "three in");
  EXPECT_TRUE(dispatcher_.GetMemStream(child_).Usable());
  // Up to the guard page: the stream fails there, the words end the
  // string at the last readable byte.
  EXPECT_EQ(stop.ReadString(At(page_ - 20)), std::string(20, 'g'));
  EXPECT_FALSE(dispatcher_.GetMemStream(child_).Usable());
  EXPECT_EQ(stop.ReadString(At(67)), "three in");
  EXPECT_EQ(stop.ReadString(At(0)), "aligned text");
  EXPECT_EQ(stop.ReadString(0), "");
  EXPECT_EQ(stop.ReadString16(At(0)).size(), 6u);  // two chars a unit, then the zero unit
}

TEST_F(StoppedTracee, WritesChangeExactlyTheGivenBytes) {
  PTraceDataSysCall stop(child_, &dispatcher_, 0);
  char got[16];
  stop.WriteMemory(At(128 + 2), "12345", 5);  // through the stream
  stop.ReadMemory(At(128), got, 16);
  EXPECT_EQ(std::string(got, 16), "xx12345xxxxxxxxx");
  (void)stop.ReadString(At(page_ - 20));  // fails the stream
  ASSERT_FALSE(dispatcher_.GetMemStream(child_).Usable());
  stop.WriteMemory(At(128 + 9), "abcde", 5);  // word by word
  memset(got, 0, sizeof got);
  stop.ReadMemory(At(128 + 1), got, 15);
  EXPECT_EQ(std::string(got, 15), "x12345xxabcdexx");
}

// The stream reads ahead for strings: what it read before a write must
// not answer after it, and a copy running into the unmapped page fails.
TEST_F(StoppedTracee, StreamReadAheadGivesWhatTheTraceeHoldsNow) {
  PTraceDataSysCall stop(child_, &dispatcher_, 0);
  EXPECT_EQ(stop.ReadString(At(0)), "aligned text");
  ASSERT_TRUE(stop.WriteMemory(At(8), "mode", 4));
  EXPECT_EQ(stop.ReadString(At(0)), "aligned mode");
  EXPECT_EQ(stop.ReadString(At(67)), "three in");
  char got[40];
  stop.ReadMemory(At(page_ - 20), got, sizeof got);
  EXPECT_FALSE(dispatcher_.GetMemStream(child_).Usable());
}

TEST_F(StoppedTracee, ScratchAreasLieBelowTheRedZoneIn32ByteSteps) {
  PTraceDataSysCall stop(child_, &dispatcher_, 0);
  uint64_t sp = stop.GetArg(10);
  EXPECT_EQ(stop.AllocScratch(10), sp - 160);
  EXPECT_EQ(stop.AllocScratch(40), sp - 224);
  EXPECT_EQ(stop.AllocScratch(0), 0u);
  EXPECT_EQ(stop.AllocScratch(1), sp - 256);
}

TEST_F(StoppedTracee, DescriptorPaths) {
  PTraceDataSysCall stop(child_, &dispatcher_, 0);
  EXPECT_EQ(stop.FdPath(rootFd_), "");  // "/" loses its final slash
  EXPECT_EQ(stop.FdPath(999), "");
  // A link longer than the first 1024-byte buffer.
  std::string dir = testing::TempDir() + "tracee-fd-path";
  std::string path = dir;
  ASSERT_TRUE(mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST);
  for (int i = 0; i < 9; ++i) {
    path += "/" + std::string(200, static_cast<char>('a' + i));
    ASSERT_TRUE(mkdir(path.c_str(), 0700) == 0 || errno == EEXIST);
  }
  ASSERT_GT(path.size(), 1800u);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(PTraceDataSysCall::ReadFdPath(getpid(), fd), path);
  close(fd);
  while (path.size() > dir.size()) {
    rmdir(path.c_str());
    path.erase(path.rfind('/'));
  }
  rmdir(dir.c_str());
}

TEST_F(StoppedTracee, EventMessages) {
  EXPECT_EQ(PTraceDataForkKill(child_, &dispatcher_, 33, 7).GetEventMsg(), 7u);
  // No event happened and getpid() is traced by nobody: the preset.
  EXPECT_EQ(PTraceDataForkKill(getpid(), &dispatcher_, 1, 0).GetEventMsg(), 12345678u);
  EXPECT_EQ(GetEventMsgOf(getpid()), 12345678u);
}

}  // namespace
