// ThreadPoolWrapper: a shared holder of one general pool "gen_int_cch",
// made for a read front end whose readers need it, or shared by every file
// one read-ahead cache opens in advance. Readers keep the wrapper (and so
// the pool) alive while they queue on it. Any thread.
#pragma once

#include <memory>

#include "common/ThreadPool.h"

class ThreadPoolWrapper {
 public:
  // A new "gen_int_cch" pool of at most maxThreads workers, one started.
  explicit ThreadPoolWrapper(int maxThreads);
  // Wraps a pool made elsewhere.
  explicit ThreadPoolWrapper(std::shared_ptr<ThreadPool> pool) : pool_(std::move(pool)) {}

  const std::shared_ptr<ThreadPool>& Pool() const { return pool_; }

 private:
  std::shared_ptr<ThreadPool> pool_;
};
