#include "common/ThreadPool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <set>

using namespace std::chrono_literals;

namespace {

// Lets tasks hold their worker until the test releases them.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

}  // namespace

TEST(ThreadPool, WorkersAreCreatedOnDemandAndNamedAfterThePool) {
  ThreadPool pool("gen_pool", 2);
  EXPECT_EQ(pool.ThreadsCreated(), 0);
  std::atomic<int> started{0};
  auto name = [&] {
    ++started;
    while (started.load() < 2) std::this_thread::yield();  // both workers busy at once
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return std::string(buf);
  };
  auto a = pool.enqueueWithStartTime(ThreadPool::Now(), name);
  auto b = pool.enqueueWithStartTime(ThreadPool::Now(), name);
  EXPECT_EQ((std::set<std::string>{a.get(), b.get()}), (std::set<std::string>{"gen_pool1", "gen_pool2"}));
  EXPECT_EQ(pool.ThreadsCreated(), 2);
}

TEST(ThreadPool, WorkersBlockEverySignalButSegv) {
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  ThreadPool pool("sig", 1, 1);
  sigset_t mask = pool.enqueueWithStartTime(ThreadPool::Now(), [] {
                        sigset_t m;
                        pthread_sigmask(SIG_BLOCK, nullptr, &m);
                        return m;
                      }).get();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGCHLD, SIGPIPE, SIGALRM, SIGBUS, SIGRTMIN + 2})
    EXPECT_TRUE(sigismember(&mask, sig)) << sig;
  EXPECT_FALSE(sigismember(&mask, SIGSEGV));
  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));  // the caller's mask is back
}

TEST(ThreadPool, TaskDueNowOvertakesDelayedOneWhichWaitsForItsTime) {
  ThreadPool pool("delay", 1);
  std::mutex m;
  std::vector<std::string> order;
  auto start = ThreadPool::Now() + 300ms;
  auto late = pool.enqueueWithStartTime(start, [&] {
    std::lock_guard<std::mutex> lock(m);
    order.push_back("late");
    return ThreadPool::Now();
  });
  auto soon = pool.enqueueWithStartTime(ThreadPool::Now(), [&](const std::string& tag) {
    std::lock_guard<std::mutex> lock(m);
    order.push_back(tag);
  }, std::string("soon"));
  soon.get();
  EXPECT_GE(late.get(), start);
  EXPECT_EQ(order, (std::vector<std::string>{"soon", "late"}));
}

TEST(ThreadPool, RunDelayedNowAndWaitRunsEverythingAtOnce) {
  ThreadPool pool("now", 2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i)
    (void)pool.enqueueWithStartTime(ThreadPool::Now() + std::chrono::hours(1), [&] { ++ran; });
  (void)pool.enqueueWithStartTime(ThreadPool::Now(), [&] { ++ran; });
  pool.RunDelayedNowAndWait();
  EXPECT_EQ(ran.load(), 5);
  pool.WaitIdle();  // idle again: returns at once
}

TEST(ThreadPool, StoppedPoolRefusesWorkAfterDrainingTheQueue) {
  std::atomic<int> ran{0};
  auto pool = std::make_unique<ThreadPool>("drain", 1);
  for (int i = 0; i < 10; ++i) (void)pool->enqueueWithStartTime(ThreadPool::Now(), [&] { ++ran; });
  pool->Stop(false);
  EXPECT_EQ(ran.load(), 10);
  try {
    (void)pool->enqueueWithStartTime(ThreadPool::Now(), [] {});
    ADD_FAILURE() << "enqueue on a stopped pool succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
  }
  pool.reset();  // the destructor's own stop is harmless
}

TEST(ThreadPool, DiscardDropsQueuedTasksWithBrokenPromise) {
  ThreadPool pool("discard", 1);
  Gate gate;
  std::promise<void> started;
  auto busy = pool.enqueueWithStartTime(ThreadPool::Now(), [&] {
    started.set_value();
    gate.opened.wait();
  });
  started.get_future().wait();  // the worker holds this task, not the queue
  auto dropped = pool.enqueueWithStartTime(ThreadPool::Now(), [] { return 1; });
  std::thread stopper([&] { pool.Stop(true); });
  dropped.wait();  // ready as soon as the queue is discarded
  gate.open.set_value();
  stopper.join();
  busy.get();
  try {
    dropped.get();
    ADD_FAILURE() << "discarded task ran";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(ThreadPool, ResultsExceptionsAndBoundArgumentsReachTheFuture) {
  ThreadPool pool("args", 2);
  int counter = 0;
  auto byValue = pool.enqueueWithStartTime(ThreadPool::Now(), [](int n) { return ++n; }, counter);
  EXPECT_EQ(byValue.get(), 1);
  EXPECT_EQ(counter, 0);
  pool.enqueueWithStartTime(ThreadPool::Now(), [](int& n) { n = 7; }, std::ref(counter)).get();
  EXPECT_EQ(counter, 7);
  auto failing = pool.enqueueWithStartTime(ThreadPool::Now(), []() -> int { throw std::logic_error("boom"); });
  EXPECT_THROW(failing.get(), std::logic_error);
  // The worker survived the exception.
  EXPECT_EQ(pool.enqueueWithStartTime(ThreadPool::Now(), [] { return 5; }).get(), 5);
}

TEST(ThreadPool, ANewMaximumNeverFallsBelowTheWorkersStarted) {
  ThreadPool pool("gen_int_cch", 200, 8);
  pool.SetMaxThreadsKeepingRunning(3);
  EXPECT_EQ(pool.MaxThreads(), 8);
  pool.SetMaxThreadsKeepingRunning(300);
  EXPECT_EQ(pool.MaxThreads(), 300);
}
