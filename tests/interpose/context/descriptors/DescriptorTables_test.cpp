#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "interpose/context/descriptors/ClosingPaths.h"
#include "interpose/context/descriptors/OpenPathRegistry.h"
#include "libc/RealFunctions.h"
#include "tests/support/ContextFixture.h"
#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

class DescriptorTablesTest : public ::testing::Test {
 protected:
  GlobalOptions settings = DefaultSettings();
  std::unique_ptr<AlternateFS> ctx = MakeContext(settings);

  std::shared_ptr<HandleClientFile> Register(const std::string& name, bool registry = true) {
    auto h = ctx->RegisterNewHandle(MemoryHandle(name, "data"), O_RDONLY, name, registry, false);
    EXPECT_NE(h, nullptr);
    return h;
  }
};

TEST_F(DescriptorTablesTest, RejectsWhatIsNotOursAndFindsWhatIs) {
  auto h = Register("s3://b/k");
  int fd = h->fd();
  EXPECT_EQ(ctx->LookupHandle(fd), h);
  EXPECT_EQ(ctx->FindHandle(fd), h);
  EXPECT_EQ(ctx->LookupFakingHandle(fd), h);
  for (int other : {-1, kAtFdCwd, 0, 1, 2, fd + 1, 1023}) {
    EXPECT_EQ(ctx->LookupHandle(other), nullptr) << other;
    EXPECT_FALSE(ctx->IsOurs(other)) << other;
  }
  // Numbers without a bitmap bit are searched in the table.
  EXPECT_EQ(ctx->FindHandle(1500), nullptr);
  ASSERT_TRUE(ctx->InstallHandle(1500, h));
  EXPECT_EQ(ctx->FindHandle(1500), h);
  EXPECT_EQ(ctx->HandleRecordOf(h.get()).fds, (std::set<int>{fd, 1500}));
  EXPECT_TRUE(ctx->OpenPaths().HasFd(1500));  // shared in the open-path registry
}

TEST_F(DescriptorTablesTest, InstallNeverReplacesButRegisterDoes) {
  auto first = Register("s3://b/one");
  auto second = Register("s3://b/two");
  EXPECT_FALSE(ctx->InstallHandle(first->fd(), second));
  EXPECT_EQ(ctx->FindHandle(first->fd()), first);

  // A new handle on a number already in the table takes the entry over.
  auto replacement = MemoryHandle("s3://b/three");
  int fd = replacement->fd();
  ASSERT_TRUE(ctx->InstallHandle(fd, first));
  auto registered = ctx->RegisterNewHandle(std::move(replacement), O_RDONLY, "p", false, false);
  EXPECT_EQ(ctx->FindHandle(fd), registered);
}

TEST_F(DescriptorTablesTest, RenumberMovesTheHandle) {
  auto h = Register("s3://b/k");
  int a = h->fd();
  int b = 1200;
  ASSERT_TRUE(ctx->RenumberHandle(a, b, h));
  EXPECT_FALSE(ctx->IsOurs(a));
  EXPECT_EQ(ctx->FindHandle(b), h);
  EXPECT_EQ(ctx->HandleRecordOf(h.get()).fds, (std::set<int>{b}));
  EXPECT_TRUE(ctx->OpenPaths().HasFd(b));
  EXPECT_FALSE(ctx->OpenPaths().HasFd(a));

  auto other = Register("s3://b/other");
  EXPECT_FALSE(ctx->RenumberHandle(other->fd(), b, other));
  EXPECT_EQ(ctx->FindHandle(b), h);
  EXPECT_EQ(ctx->FindHandle(other->fd()), other);
}

TEST_F(DescriptorTablesTest, DetachRemovesOnlyThatDescriptor) {
  auto h = Register("s3://b/k");
  ASSERT_TRUE(ctx->InstallHandle(1100, h));
  EXPECT_EQ(ctx->DetachHandleForClose(h->fd(), getpid()), h);
  EXPECT_FALSE(ctx->IsOurs(h->fd()));
  EXPECT_EQ(ctx->FindHandle(1100), h);
  EXPECT_EQ(ctx->DetachHandleForClose(-1, getpid()), nullptr);
}

TEST_F(DescriptorTablesTest, StaleHandlesAreRefusedWithoutClosingAnything) {
  // A negative descriptor.
  auto none = MemoryHandle("s3://b/k");
  real_close(none->fd());
  none->setFd(-1);
  errno = 0;
  EXPECT_EQ(ctx->RegisterNewHandle(std::move(none), O_RDONLY, "p", true, true), nullptr);
  EXPECT_EQ(errno, EBADF);

  // A descriptor whose slot saw a foreign close and that no longer exists.
  // Its number is a high one, which no other thread of this program takes
  // once it is closed (they get the lowest free number).
  auto gone = MemoryHandle("s3://b/k");
  int fd = fcntl(gone->fd(), F_DUPFD, 900);
  ASSERT_GE(fd, 900);
  real_close(gone->fd());
  gone->setFd(fd);
  real_close(fd);
  EXPECT_EQ(ctx->LockFdSlotAndGetState(fd), 0);
  ctx->MarkFdSlotClosed(fd);  // as the close body does for a foreign descriptor
  ctx->UnlockFdSlot(fd);
  errno = 0;
  EXPECT_EQ(ctx->RegisterNewHandle(std::move(gone), O_RDONLY, "p", true, true), nullptr);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(ctx->IsOurs(fd));
  EXPECT_EQ(ctx->LockFdSlotAndGetState(-5), 1);

  // A live descriptor passes and keeps its slot locked until released.
  auto live = MemoryHandle("s3://b/live");
  int liveFd = live->fd();
  auto h = ctx->RegisterNewHandle(std::move(live), O_RDONLY, "s3://b/live", true, true);
  ASSERT_NE(h, nullptr);
  ctx->UnlockFdSlot(liveFd);
  EXPECT_EQ(ctx->LockFdSlotAndGetState(liveFd), 2);  // the registry knows it
  ctx->UnlockFdSlot(liveFd);
}

// close() of a number without a handle: a foreign descriptor is closed by
// the C library and its slot marked, so a placeholder registered later
// under the number is checked and refused once gone; a number the registry
// knows by then is closed as the handle it is; a negative one fails as the
// C library fails it.
TEST_F(DescriptorTablesTest, CloseUnderFdSlotClosesForeignNumbersAndAppearedHandles) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const struct stat readEnd = tavo::test::FileOf(pipeFds[0]);
  EXPECT_EQ(ctx->CloseUnderFdSlot(pipeFds[0]), 0);
  EXPECT_FALSE(tavo::test::StillOpenOn(pipeFds[0], readEnd));
  auto stale = MemoryHandle("s3://b/stale");
  int staleFd = stale->fd();
  ASSERT_EQ(dup2(pipeFds[1], staleFd), staleFd);  // the number the handle claims, held elsewhere
  EXPECT_EQ(ctx->CloseUnderFdSlot(staleFd), 0);
  errno = 0;
  EXPECT_EQ(ctx->RegisterNewHandle(std::move(stale), O_RDONLY, "p", true, true), nullptr);
  EXPECT_EQ(errno, EBADF);
  real_close(pipeFds[1]);

  auto h = Register("s3://b/appeared");
  int fd = h->fd();
  h.reset();
  EXPECT_EQ(ctx->CloseUnderFdSlot(fd), 0);
  EXPECT_FALSE(ctx->IsOurs(fd));

  errno = 0;
  EXPECT_EQ(ctx->CloseUnderFdSlot(-3), -1);
  EXPECT_EQ(errno, EBADF);
}

// The slots are made a group at a time on first use. Threads that reach a
// group's first use together must all get the one group that was kept (a
// slot of a group that lost the race would be a lock nobody else takes), and
// numbers that share their low eight bits share a slot.
TEST(FdSlotsTest, FirstUseFromManyThreadsMakesOneSlotPerNumber) {
  const int numbers[] = {0, 63, 64, 200, 255};
  for (int fd : numbers) {
    SCOPED_TRACE(fd);
    FdSlots slots;
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    FdSlot* seen[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        seen[t] = &slots.For(fd);
      });
    }
    for (auto& thread : threads) thread.join();
    for (FdSlot* slot : seen) EXPECT_EQ(slot, seen[0]);
    EXPECT_EQ(&slots.For(fd + FdSlots::kCount), seen[0]);
    EXPECT_NE(&slots.For(fd ^ 1), seen[0]);
    EXPECT_EQ(seen[0]->state, 0);
  }
}

TEST(HandleOwnershipTest, CachedStateDecidesUntilForced) {
  GlobalOptions settings = DefaultSettings();
  auto ctx = MakeContext(settings);
  auto h = std::shared_ptr<HandleClientFile>(MemoryHandle("s3://b/k"));
  EXPECT_TRUE(ctx->RefreshHandleOwnership(nullptr, false));
  EXPECT_TRUE(ctx->RefreshHandleOwnership(h, false));  // initial state: owned, nothing asked
  h->setState(kStateForked);
  EXPECT_TRUE(ctx->RefreshHandleOwnership(h, false));  // no registry: asked and owned
  EXPECT_TRUE(h->stateFlags() & kStateOwn);
  h->setState(kStateForeign);
  EXPECT_FALSE(ctx->RefreshHandleOwnership(h, false));
  EXPECT_FALSE(ctx->RefreshHandleOwnership(h, true));
}

TEST(OpenPathRegistryTest, SecondLockerWaitsForUnlock) {
  OpenPathRegistry r;
  EXPECT_EQ(r.LockPath("p", true), nullptr);  // created, held by us
  r.AddFd(7, "p");
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    auto record = r.LockPath("p", true);
    acquired = true;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->fds, (std::set<int>{7}));
    r.UnlockPath("p");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(acquired.load());
  r.UnlockPath("p");
  other.join();
  EXPECT_TRUE(acquired.load());
}

TEST(OpenPathRegistryTest, WaiterCreatesANewRecordWhenTheOldOneWent) {
  OpenPathRegistry r;
  EXPECT_EQ(r.LockPath("p", true), nullptr);
  std::thread other([&] {
    EXPECT_EQ(r.LockPath("p", true), nullptr);  // record gone: a new one, held
    r.UnlockPath("p");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  r.UnlockPath("p");  // no descriptors: the record is dropped
  other.join();
  EXPECT_EQ(r.LockPath("p", false), nullptr);
}

TEST(OpenPathRegistryTest, ReleaseCountsAndRenames) {
  OpenPathRegistry r;
  r.AddFd(3, "a");
  r.ShareFd(3, 4);
  r.ShareFd(99, 5);  // unknown: nothing
  EXPECT_FALSE(r.HasFd(5));
  r.setDeleteAfterClose("a", true);
  r.RenamePath("a", "b");
  EXPECT_EQ(r.LockPath("a", false), nullptr);
  ASSERT_NE(r.LockPath("b", false), nullptr);
  auto first = r.ReleaseFd(3);
  EXPECT_EQ(first.remaining, 1u);
  EXPECT_TRUE(first.deleteAfterClose);
  EXPECT_EQ(r.ReleaseFd(4).remaining, 0u);
  EXPECT_EQ(r.LockPath("b", false), nullptr);
  EXPECT_EQ(r.ReleaseFd(4).remaining, 0u);
}

TEST(ClosingPathsTest, OpenWaitsForTheRunningClose) {
  ClosingPaths closing;
  closing.SetInClosing("p");
  std::atomic<bool> passed{false};
  std::thread opener([&] {
    closing.WaitForClose("p");
    passed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(passed.load());
  closing.SetCloseCompleted("p");
  opener.join();
  EXPECT_TRUE(passed.load());
  closing.WaitForClose("p");  // nothing closing: returns at once
}

}  // namespace
