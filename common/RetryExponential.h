// RetryExponential: how often and after what delay a failed cloud request is
// tried again. The delay starts at an initial value, is multiplied after each
// retry up to a cap, and is spread by a random jitter of up to 30 % either
// way. Policies working for the same upload may share a SharedRetryState so
// that when one backs off, the others wait for the same deadline. A policy
// belongs to one thread at a time; a SharedRetryState is thread-safe. The
// process-wide retry factor scales every attempt limit and is read when a
// policy is built.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Scales the attempt limits of every policy built afterwards (the
// "retry-multiplier" option); initially 1.
void SetRetryFactor(float factor);
[[nodiscard]] float GetRetryFactor();

// Where a policy sleeps and logs; tests substitute their own so that no test
// waits for real delays, per policy or, for policies built deep inside the
// code under test, for every policy built afterwards.
class RetryHooks {
 public:
  virtual ~RetryHooks() = default;
  virtual void Sleep(int milliseconds);
  // Receives each retry line, without a newline.
  virtual void Log(const char* text);
  // Runs the wait in an upload's shared cooldown.
  virtual void Cooldown(const std::function<void()>& wait) { wait(); }
};

// Not owned; must outlive every policy built while it is set. Null restores
// the built-in hooks.
void SetDefaultRetryHooksForTesting(RetryHooks* hooks);

class RetryExponential {
 public:
  // The cooldown shared by the policies of one upload. The next-allowed time
  // and the cooling flag change only under the mutex.
  struct SharedRetryState {
    std::mutex mutex;
    int64_t nextAllowedUs = 0;  // system clock, microseconds since the epoch
    std::atomic<bool> cooling{false};
    std::condition_variable condition;

    // Waits while the state is cooling: until the latest next-allowed time
    // any policy set, plus |offsetMs|. The first waiter to reach its
    // deadline ends the cooling for all.
    void Wait(int64_t offsetMs);
  };

  enum AttemptKind : int {
    kOrdinaryFailure = 0,
    kThrottled = 1,  // the reply carried a "retry-after" header
  };

  RetryExponential(std::string name, int attempts, int initialDelayMs, int maxDelayMs,
                   std::shared_ptr<SharedRetryState> shared = nullptr, float multiplier = 3.0f);

  // Counts one more attempt of the kind and waits before it: the current
  // delay, spread by the jitter (with a shared state, at least until the
  // latest deadline any policy of the upload set), which then grows by the
  // multiplier up to the cap. False, without waiting, when the attempt
  // limit of the kind is reached.
  [[nodiscard]] bool NextAttempt(int kind = kOrdinaryFailure);

  // Runs operation until done(outcome) holds or the attempts are used up and
  // returns the last outcome. A hook answering a delay other than -1 (a
  // server-supplied one, capped at kMaxServerDelayMs so a server cannot hold
  // the thread without limit) replaces the policy's delay for that retry,
  // which still counts as an attempt. The hook may be empty.
  template <typename Operation, typename Done, typename Outcome = std::invoke_result_t<Operation&>>
  Outcome RetryUntil(Operation operation, Done done,
                     std::function<int64_t(const Outcome&)> hook = nullptr) {
    currentDelayMs_ = initialDelayMs_;
    attempts_ = 1;
    for (;;) {
      Outcome outcome = operation();
      if (done(outcome) || attempts_ >= attemptLimit_) return outcome;
      int64_t override = hook ? hook(outcome) : -1;
      if (override != -1) {
        ++attempts_;
        WaitOverridden(override);
      } else
        (void)NextAttempt(kOrdinaryFailure);  // the limit is checked above
    }
  }

  static constexpr int64_t kMaxServerDelayMs = 20000;

  // Waits the delay a server asked for (capped as in RetryUntil; with a
  // shared state, the other policies of the upload wait for it too)
  // without counting an attempt; such waits count against the throttle
  // limit instead, so a server that keeps asking cannot hold the caller
  // for ever. False, without waiting, once that limit is reached.
  [[nodiscard]] bool WaitAsServerAsks(int64_t delayMs);

  // The delay spread by a uniform jitter in [-30 %, 30 %).
  [[nodiscard]] static int Jitter(int delayMs);

  const std::string& Name() const { return name_; }
  int AttemptLimit() const { return attemptLimit_; }
  int AttemptsMade() const { return attempts_; }
  int CurrentDelayMs() const { return currentDelayMs_; }

  // Not owned; must outlive the policy. Null restores the default hooks.
  void SetHooksForTesting(RetryHooks* hooks);

 private:
  void WaitOverridden(int64_t delayMs);
  // Moves the shared next-allowed time on to now + delayMs at least, then
  // waits in the shared cooldown, |offsetMs| past its deadline.
  void HoldShared(int64_t delayMs, int64_t offsetMs);

  std::shared_ptr<SharedRetryState> shared_;
  std::string name_;
  int attemptLimit_;
  int initialDelayMs_;
  int maxDelayMs_;
  float multiplier_;
  int currentDelayMs_;
  int attempts_ = 0;
  int throttledLimit_;
  int throttledAttempts_ = 0;
  RetryHooks* hooks_;
};

// Other subsystems know the policy by this name.
using RetryHelper = RetryExponential;
