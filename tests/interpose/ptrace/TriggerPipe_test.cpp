// The launch status pipe: messages arrive whole, a side without its end is
// refused, the end of the stream reads as phase 'A', and a write end whose
// number the program has reused for another file is never written.
#include "interpose/ptrace/TriggerPipe.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(TriggerPipe, MessagesArriveWholeAndTheEndReadsAsPhaseA) {
  TriggerPipe pipe;
  ASSERT_EQ(pipe.Create(O_CLOEXEC), 0);
  EXPECT_EQ(pipe.Selected(), -1);
  TriggerPipe child;
  child.Adopt(dup(pipe.WriteFd()));
  EXPECT_TRUE(fcntl(child.WriteFd(), F_GETFD) & FD_CLOEXEC);
  pipe.Select(0);
  EXPECT_EQ(pipe.WriteFd(), -3);

  EXPECT_EQ(child.Send('S', 6, 'P'), 3);
  EXPECT_EQ(child.Send('F', ENOENT, 'F'), 3);
  TriggerStatus got;
  ASSERT_EQ(pipe.Receive(got), 3);
  EXPECT_EQ(got.kind, 'S');
  EXPECT_EQ(got.value, 6);
  EXPECT_EQ(got.phase, 'P');
  ASSERT_EQ(pipe.Receive(got), 3);
  EXPECT_EQ(got.kind, 'F');
  EXPECT_EQ(got.value, ENOENT);

  child.Close();
  EXPECT_EQ(pipe.Receive(got), 0);
  EXPECT_EQ(got.kind, 0);
  EXPECT_EQ(got.phase, 'A');
}

TEST(TriggerPipe, AWrongSideIsRefused) {
  TriggerPipe pipe;
  TriggerStatus got;
  EXPECT_EQ(pipe.Send('T', 4, 'P'), TriggerPipe::kBadEnd);
  EXPECT_EQ(errno, EBADFD);
  ASSERT_EQ(pipe.Create(0), 0);
  pipe.Select(1);
  EXPECT_EQ(pipe.Receive(got), TriggerPipe::kBadEnd);
  pipe.Close();
  EXPECT_EQ(pipe.Selected(), -2);
  EXPECT_EQ(pipe.Send('T', 4, 'P'), TriggerPipe::kBadEnd);
}

// A program may close the inherited write end and open a file that gets
// its number before it execs; the start messages then went into that file.
TEST(TriggerPipe, AReusedWriteDescriptorIsNeverWritten) {
  TriggerPipe pipe;
  ASSERT_EQ(pipe.Create(0), 0);
  const int number = pipe.WriteFd();
  char name[] = "/tmp/trigger_reuseXXXXXX";
  int file = mkstemp(name);
  ASSERT_GE(file, 0);
  unlink(name);
  ASSERT_EQ(dup2(file, number), number);  // the pipe's write end is gone
  close(file);
  pipe.Select(1);

  EXPECT_EQ(pipe.Send('S', 6, 'P'), EBADF);
  struct stat st {};
  ASSERT_EQ(fstat(number, &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
