// Pointer probes over mapped, read-only and unmapped pages, and faults
// outside probes still reaching the program's own handling.
#include "libc/PointerProbe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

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
