// The fork-safe guards serve every function-local static of this program,
// as they serve every static of preload.
#include "tools/singletons/CxaGuardEntries.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tools/singletons/CallOnce.h"

namespace {

using tavo::singletons::StaticsInFlight;

std::atomic<int> g_forks{0};
void CountFork() { ++g_forks; }

class StaticGuards : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    tavo::singletons::InstallStaticsForkHandlers();
    // Registered after the statics' handlers, so this prepare handler runs
    // before theirs: it tells a constructor that a fork has begun.
    pthread_atfork(CountFork, nullptr, nullptr);
  }
};

// The child's exit status, or -1 when a signal ended it (a hang in the
// child ends with the alarm it set itself).
int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Fails without the statics' prepare handler: the fork would go ahead
// while the other thread is still constructing, and in the child the
// static would stay "under construction" forever.
std::atomic<bool> g_slow_entered{false};
struct Slow {
  int value = 0;
  Slow() {
    int forks = g_forks;
    g_slow_entered = true;
    while (g_forks == forks) sched_yield();
    usleep(20000);  // widen the window in which an unguarded fork would go ahead
    value = 42;
  }
};
Slow& GetSlow() {
  static Slow slow;
  return slow;
}

TEST_F(StaticGuards, ForkWaitsForAnotherThreadsConstructor) {
  std::thread builder([] { (void)GetSlow(); });
  while (!g_slow_entered) sched_yield();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);
    _exit(GetSlow().value == 42 ? 0 : 1);
  }
  builder.join();
  EXPECT_EQ(WaitChild(pid), 0);
  EXPECT_EQ(GetSlow().value, 42);
  EXPECT_EQ(StaticsInFlight(), 0);
}

struct Forker {
  pid_t child;
  int value;
  Forker() : child(fork()), value(7) {}
};
Forker& GetForker() {
  static Forker forker;
  return forker;
}

TEST_F(StaticGuards, ForkInsideItsOwnConstructor) {
  Forker& forker = GetForker();
  ASSERT_GE(forker.child, 0);
  if (forker.child == 0) {
    alarm(10);
    // The child finished the constructor itself; later uses go straight through.
    _exit(GetForker().value == 7 && StaticsInFlight() == 0 ? 0 : 1);
  }
  EXPECT_EQ(WaitChild(forker.child), 0);
  EXPECT_EQ(StaticsInFlight(), 0);
}

std::atomic<int> g_flaky_attempts{0};
struct Flaky {
  Flaky() {
    if (g_flaky_attempts++ == 0) {
      usleep(20000);  // let the other threads queue up on the guard
      throw std::runtime_error("first attempt fails");
    }
  }
};
Flaky& GetFlaky() {
  static Flaky flaky;
  return flaky;
}

TEST_F(StaticGuards, ThrowingConstructorIsRetriedByAWaitingThread) {
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      try {
        (void)GetFlaky();
        ++ok;
      } catch (const std::runtime_error&) {
        ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(ok, 7);
  EXPECT_EQ(g_flaky_attempts, 2);
  EXPECT_EQ(StaticsInFlight(), 0);
}

TEST_F(StaticGuards, ConcurrentForksTakeTurns) {
  std::vector<pid_t> children(4, -1);
  std::vector<std::thread> threads;
  for (auto& child : children) {
    threads.emplace_back([&child] {
      child = fork();
      if (child == 0) _exit(0);
    });
  }
  for (auto& t : threads) t.join();
  for (pid_t child : children) {
    ASSERT_GT(child, 0);
    EXPECT_EQ(WaitChild(child), 0);
  }
}

int Recursive();
struct Reenters {
  int value = Recursive();
};
int Recursive() {
  static Reenters reenters;
  return reenters.value;
}

TEST_F(StaticGuards, ConstructorReenteringItsStaticEndsTheProcess) {
  EXPECT_DEATH((void)Recursive(), "");
}

TEST(CallOnce, RunsOnceAndMarksTheFlagComplete) {
  tavo::OnceFlag flag;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { tavo::CallOnce(flag, [&] { ++runs; }); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(flag.word, ~uint64_t{0});
  tavo::CallOnce(flag, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(CallOnce, ThrowingFunctionRunsAgainNextTime) {
  tavo::OnceFlag flag;
  int runs = 0;
  EXPECT_THROW(tavo::CallOnce(flag, [&] {
                 ++runs;
                 throw std::runtime_error("fails");
               }),
               std::runtime_error);
  EXPECT_EQ(flag.word & 0xFF, 0u);
  tavo::CallOnce(flag, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(flag.word, ~uint64_t{0});
  EXPECT_EQ(StaticsInFlight(), 0);
}

}  // namespace
