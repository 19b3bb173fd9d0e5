#include "common/RetryExponential.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "common/CloudLog.h"

namespace {

// Set while options are applied, read without synchronisation when a policy
// is built; a relaxed atomic keeps that read well-defined.
std::atomic<float> g_retryFactor{1.0f};

// Constant-initialised rather than a function-local static: retries run
// on fetch threads that a fork's prepare handlers wait for, and a thread
// meeting a function-local static for the first time during a fork waits
// until the fork is over.
constinit RetryHooks g_builtInHooks;

RetryHooks& BuiltInHooks() { return g_builtInHooks; }

std::atomic<RetryHooks*> g_testHooks{nullptr};

RetryHooks& DefaultHooks() {
  RetryHooks* hooks = g_testHooks.load(std::memory_order_acquire);
  return hooks ? *hooks : BuiltInHooks();
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SetRetryFactor(float factor) {
  g_retryFactor.store(factor, std::memory_order_relaxed);
  CloudLogPrintf(LOG_DEBUG, "Retry factor set to %f", static_cast<double>(factor));
}

float GetRetryFactor() { return g_retryFactor.load(std::memory_order_relaxed); }

void SetDefaultRetryHooksForTesting(RetryHooks* hooks) { g_testHooks.store(hooks, std::memory_order_release); }

void RetryHooks::Sleep(int milliseconds) {
  struct timespec ts{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void RetryHooks::Log(const char* text) { CloudLogPrintf(LOG_DEBUG, "%s", text); }

void RetryExponential::SharedRetryState::Wait(int64_t offsetMs) {
  std::unique_lock<std::mutex> lock(mutex);
  while (cooling.load()) {
    int64_t deadline = nextAllowedUs + std::llabs(offsetMs) * 1000;
    int64_t now = NowUs();
    CloudLogPrintf(LOG_DEBUG, "Waiting in shared state for %llu",
                   static_cast<unsigned long long>(deadline > now ? (deadline - now) / 1000 : 0));
    if (now < deadline) {
      condition.wait_until(lock, std::chrono::system_clock::time_point(std::chrono::microseconds(deadline)));
      // Woken early: the cooling may have ended or another policy may have
      // moved the next-allowed time on; look again.
      if (NowUs() < deadline) continue;
    }
    cooling.store(false);
    condition.notify_all();
  }
}

RetryExponential::RetryExponential(std::string name, int attempts, int initialDelayMs,
                                   int maxDelayMs, std::shared_ptr<SharedRetryState> shared,
                                   float multiplier)
    : shared_(std::move(shared)),
      name_(std::move(name)),
      attemptLimit_(static_cast<int>(static_cast<float>(attempts) * GetRetryFactor())),
      initialDelayMs_(initialDelayMs),
      maxDelayMs_(maxDelayMs),
      multiplier_(multiplier),
      currentDelayMs_(initialDelayMs),
      throttledLimit_(static_cast<int>(2.0f * static_cast<float>(attempts) * GetRetryFactor())),
      hooks_(&DefaultHooks()) {}

void RetryExponential::SetHooksForTesting(RetryHooks* hooks) {
  hooks_ = hooks ? hooks : &DefaultHooks();
}

int RetryExponential::Jitter(int delayMs) {
  // A small generator: a thread-local is part of every thread's static TLS
  // block, which the C library clears at each thread's start (and the
  // main thread's at load), and std::mt19937's state is 5,000 bytes.
  thread_local std::minstd_rand generator{std::random_device{}()};
  std::uniform_real_distribution<double> spread(-0.3, 0.3);
  return delayMs + static_cast<int>(spread(generator) * delayMs);
}

bool RetryExponential::NextAttempt(int kind) {
  if (attempts_ >= attemptLimit_ || throttledAttempts_ >= throttledLimit_) return false;
  if (kind == kThrottled)
    ++throttledAttempts_;
  else
    ++attempts_;

  int delay = Jitter(currentDelayMs_);
  char line[512];
  snprintf(line, sizeof line, "%s: Retrying after %dms (%d of %d)", name_.c_str(), delay, attempts_,
           attemptLimit_);
  hooks_->Log(line);
  if (shared_)
    HoldShared(currentDelayMs_, delay - currentDelayMs_);
  else if (delay > 0)
    hooks_->Sleep(delay);
  // The shared path grows the delay too: a policy whose delay stayed at
  // its first value would retry a struggling server every few milliseconds.
  float grown = static_cast<float>(currentDelayMs_) * multiplier_;
  currentDelayMs_ = grown < static_cast<float>(maxDelayMs_) ? static_cast<int>(grown) : maxDelayMs_;
  return true;
}

void RetryExponential::HoldShared(int64_t delayMs, int64_t offsetMs) {
  int64_t now = NowUs();
  int64_t deadline = now + delayMs * 1000;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->nextAllowedUs < deadline && now < deadline) {
      shared_->nextAllowedUs = deadline;
      shared_->cooling.exchange(true);
    }
  }
  hooks_->Cooldown([this, offsetMs] { shared_->Wait(offsetMs); });
}

bool RetryExponential::WaitAsServerAsks(int64_t delayMs) {
  if (throttledAttempts_ >= throttledLimit_) return false;
  ++throttledAttempts_;
  WaitOverridden(delayMs);
  return true;
}

void RetryExponential::WaitOverridden(int64_t delayMs) {
  if (delayMs > kMaxServerDelayMs) delayMs = kMaxServerDelayMs;
  if (delayMs < 0) delayMs = 0;  // a date that has passed: try again at once
  char line[512];
  snprintf(line, sizeof line, "%s: Retrying after %dms (%d of %d), cooldown overridden by caller",
           name_.c_str(), static_cast<int>(delayMs), attempts_, attemptLimit_);
  hooks_->Log(line);
  if (shared_)
    HoldShared(delayMs, 0);
  else if (delayMs > 0)
    hooks_->Sleep(static_cast<int>(delayMs));
}
