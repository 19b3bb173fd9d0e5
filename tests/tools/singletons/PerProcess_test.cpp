// One value per process: shared by the threads of a process, made afresh
// in a forked child, where a lock the parent held at the fork stays held.
#include "tools/singletons/PerProcess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Counter {
  std::mutex mutex;
  int value = 0;
};

TEST(PerProcess, ThreadsShareOneValueAndAForkedChildMakesItsOwn) {
  static tavo::PerProcess<Counter> counter;
  std::vector<std::thread> threads;
  std::vector<Counter*> seen(8, nullptr);
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &counter.Get(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<Counter*>(seen.begin(), seen.end()).size(), 1u) << "first uses that raced made one value";

  Counter& parent = counter.Get();
  parent.value = 7;
  std::lock_guard<std::mutex> held(parent.mutex);  // held across the fork
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(10);  // the parent's held lock would block for ever
    Counter& own = counter.Get();
    std::lock_guard<std::mutex> lock(own.mutex);
    _exit(&own != &parent && own.value == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(&counter.Get(), &parent) << "the parent keeps its value";
}

}  // namespace
