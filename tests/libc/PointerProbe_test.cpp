// Pointer probes over mapped, read-only and unmapped pages, and faults
// outside probes still reaching the program's own handling.
#include "libc/PointerProbe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pthread.h>

#include <cstring>

namespace {

class ProbeTest : public ::testing::Test {
 protected:
  // Page 0 read-write, page 1 read-only, page 2 inaccessible.
  void SetUp() override {
    page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base = static_cast<char*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    memset(base, 'a', 2 * page);
    ASSERT_EQ(mprotect(base + page, page, PROT_READ), 0);
    ASSERT_EQ(mprotect(base + 2 * page, page, PROT_NONE), 0);
  }
  void TearDown() override { munmap(base, 3 * page); }

  size_t page = 0;
  char* base = nullptr;
};

TEST_F(ProbeTest, RangesAndStrings) {
  const struct {
    const char* what;
    size_t offset;
    size_t length;
    bool readable;
    bool writable;
  } ranges[] = {
      {"first page", 0, 100, true, true},
      {"into the read-only page", page - 10, 20, true, false},
      {"into the inaccessible page", 2 * page - 1, 2, false, false},
      {"across every page into the inaccessible one", 1, 2 * page, false, false},
      {"both readable pages to their last byte", 1, 2 * page - 1, true, false},
      {"empty range anywhere", 2 * page, 0, true, true},
  };
  for (const auto& r : ranges) {
    EXPECT_EQ(ProbeReadableRange(base + r.offset, r.length), r.readable) << r.what;
    EXPECT_EQ(ProbeWritableRange(base + r.offset, r.length), r.writable) << r.what;
  }
  EXPECT_FALSE(ProbeReadableRange(nullptr, 1));
  EXPECT_EQ(base[0], 'a');  // a write probe changes nothing

  // 2 * page bytes of 'a' up to the inaccessible page: no NUL in reach.
  EXPECT_FALSE(ProbeString(base, 4 * page));
  EXPECT_TRUE(ProbeString(base, 100));  // a longer string is not an error
  base[10] = '\0';
  EXPECT_TRUE(ProbeString(base, 4 * page));
  EXPECT_FALSE(ProbeString(nullptr, 10));

  struct iovec good[2] = {{base, 10}, {base + page, 10}};
  EXPECT_TRUE(ProbeIovecArray(good, 2, false));
  EXPECT_FALSE(ProbeIovecArray(good, 2, true));  // the second buffer is read-only
  EXPECT_FALSE(ProbeIovecArray(reinterpret_cast<struct iovec*>(base + 2 * page), 1, false));
}

// Strings that start at every alignment and end at the inaccessible page:
// the NUL, the limit or the unreadable byte decides, never a neighbour of
// the string within its word.
TEST_F(ProbeTest, StringsAtEveryAlignmentBeforeAnUnreadablePage) {
  char* end = base + 2 * page;  // first inaccessible byte
  for (size_t length = 1; length <= 17; ++length) {
    const char* text = end - length;
    SCOPED_TRACE(length);
    // No NUL before the inaccessible page.
    EXPECT_FALSE(ProbeString(text, length + 1));
    EXPECT_TRUE(ProbeString(text, length));  // the limit stops at the last readable byte
    EXPECT_TRUE(ProbeString(text, 1));
    // A NUL as the last readable byte, and one at the string's start.
    ASSERT_EQ(mprotect(base + page, page, PROT_READ | PROT_WRITE), 0);
    end[-1] = '\0';
    EXPECT_TRUE(ProbeString(text, 4 * page));
    end[-1] = 'a';
    end[-static_cast<ptrdiff_t>(length)] = '\0';
    EXPECT_TRUE(ProbeString(text, 4 * page));
    end[-static_cast<ptrdiff_t>(length)] = 'a';
    ASSERT_EQ(mprotect(base + page, page, PROT_READ), 0);
  }
  // A NUL in the bytes just before an aligned string's start is not its end.
  ASSERT_EQ(mprotect(base + page, page, PROT_READ | PROT_WRITE), 0);
  end[-12] = '\0';
  EXPECT_FALSE(ProbeString(end - 11, 4 * page));
  EXPECT_TRUE(ProbeString(end - 12, 4 * page));
}

volatile sig_atomic_t g_ownHandlerRan = 0;

TEST_F(ProbeTest, FaultsOutsideProbesStayTheProgramsOwn) {
  // A fresh process for each case: the handler is installed once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EnsureSegvHandlerInstalled();
        *(base + 2 * page) = 1;
      },
      "");
  EXPECT_EXIT(
      {
        struct sigaction sa = {};
        sa.sa_handler = [](int) {
          g_ownHandlerRan = 1;
          _exit(7);
        };
        sigaction(SIGSEGV, &sa, nullptr);
        EnsureSegvHandlerInstalled();
        if (ProbeReadableRange(base + 2 * page, 1)) _exit(8);  // answered by the probe
        *(base + 2 * page) = 1;
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace

namespace {

TEST_F(ProbeTest, PointerArraysVectorsAndPageTouches) {
  const char* good[] = {"a", "bc", nullptr};
  EXPECT_TRUE(ProbePointerArray(reinterpret_cast<const void* const*>(good)));
  EXPECT_TRUE(ProbeStringVector(const_cast<char* const*>(good), 10));
  EXPECT_FALSE(ProbePointerArray(nullptr));
  // Non-null words up to the inaccessible page: the scan runs into it.
  EXPECT_FALSE(ProbePointerArray(reinterpret_cast<const void* const*>(base + page)));
  const char* badString[] = {"a", base + 2 * page, nullptr};
  EXPECT_FALSE(ProbeStringVector(const_cast<char* const*>(badString), 10));

  const struct {
    const char* what;
    size_t offset;
    bool readable;
    bool writable;
  } touches[] = {
      {"read-write page", 0, true, true},
      {"read-only page", page, true, false},
      {"inaccessible page", 2 * page, false, false},
  };
  for (const auto& t : touches) {
    EXPECT_EQ(TouchPageRead(base + t.offset), t.readable) << t.what;
    EXPECT_EQ(TouchPageWrite(base + t.offset), t.writable) << t.what;
  }
  EXPECT_EQ(base[0], 'a');
}

TEST(SegvActionTest, RecordedActionIsReportedWhole) {
  struct sigaction set = {};
  set.sa_handler = [](int) {};
  set.sa_flags = SA_ONSTACK | SA_RESTART;
  sigemptyset(&set.sa_mask);
  sigaddset(&set.sa_mask, SIGUSR2);
  struct sigaction saved = {};
  RecordProgramSegvAction(nullptr, &saved);
  RecordProgramSegvAction(&set, nullptr);
  RecordProgramSegvAction(nullptr, nullptr);  // a query of nothing changes nothing
  struct sigaction old = {};
  RecordProgramSegvAction(nullptr, &old);
  EXPECT_EQ(memcmp(&old, &set, sizeof set), 0);
  // One buffer for both: the new action is read first.
  struct sigaction both = saved;
  RecordProgramSegvAction(&both, &both);
  EXPECT_EQ(memcmp(&both, &set, sizeof set), 0);
  EXPECT_EQ(RecordProgramSegvHandler(SIG_DFL), saved.sa_handler);
  // The kernel's action stays ours.
  struct sigaction kernel = {};
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &kernel), 0);
  EXPECT_EQ(kernel.sa_sigaction, EngineSegvHandler);
  constexpr int kRestorer = 0x04000000;  // the C library adds its restorer
  EXPECT_EQ(kernel.sa_flags & ~kRestorer, SA_SIGINFO | SA_ONSTACK | SA_NODEFER);
}

volatile sig_atomic_t g_blockedDuringHandler = 0;
char* g_deadPage = nullptr;

void FaultOnDeadPage() { *static_cast<volatile char*>(g_deadPage) = 1; }

// Each case in a fresh process: death, and the program's action, are
// per process. A handler that returns re-runs the fault; none of these may
// loop.
TEST(SegvActionTest, ChainTakesResetMaskIgnoreAndDefaultAsTheKernelDoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  g_deadPage = static_cast<char*>(
      mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(g_deadPage, MAP_FAILED);
  EXPECT_EXIT(
      {
        struct sigaction once = {};
        once.sa_handler = [](int) { (void)!write(2, "ran\n", 4); };
        once.sa_flags = SA_RESETHAND;
        RecordProgramSegvAction(&once, nullptr);
        FaultOnDeadPage();
      },
      ::testing::KilledBySignal(SIGSEGV), "ran");
  EXPECT_EXIT(
      {
        struct sigaction once = {};
        once.sa_handler = [](int) { _exit(4); };
        once.sa_flags = SA_RESETHAND;
        RecordProgramSegvAction(&once, nullptr);
        raise(SIGSEGV);  // a sent signal runs the one-shot handler too
      },
      ::testing::ExitedWithCode(4), "");
  EXPECT_EXIT(
      {
        struct sigaction once = {};
        once.sa_handler = [](int) {};
        once.sa_flags = SA_RESETHAND;
        RecordProgramSegvAction(&once, nullptr);
        raise(SIGSEGV);
        struct sigaction now = {};
        RecordProgramSegvAction(nullptr, &now);
        _exit(now.sa_handler == SIG_DFL ? 5 : 6);
      },
      ::testing::ExitedWithCode(5), "");
  EXPECT_EXIT(
      {
        struct sigaction masked = {};
        masked.sa_handler = [](int) {
          sigset_t now;
          pthread_sigmask(SIG_BLOCK, nullptr, &now);
          _exit(sigismember(&now, SIGUSR1) ? 7 : 8);
        };
        sigemptyset(&masked.sa_mask);
        sigaddset(&masked.sa_mask, SIGUSR1);
        RecordProgramSegvAction(&masked, nullptr);
        FaultOnDeadPage();
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(
      {
        (void)RecordProgramSegvHandler(SIG_IGN);
        FaultOnDeadPage();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        (void)RecordProgramSegvHandler(SIG_DFL);
        raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  munmap(g_deadPage, 4096);
}

}  // namespace
