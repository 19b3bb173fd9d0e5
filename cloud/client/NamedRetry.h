// RunNamedRetry: the named retry loop of the cloud client side over an
// outcome of any type: a RetryHelper with the given name, attempts and
// delays (multiplier 3, no shared cooldown) runs send until done(outcome)
// holds or the attempts (scaled by the retry factor) are used up, and
// returns the last outcome. A hook answering a delay other than -1 (a
// server's Retry-After) replaces the back-off for that retry. Blocks the
// calling thread while it waits; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "common/RetryExponential.h"

template <class Send, class Done, class Outcome = std::invoke_result_t<Send&>>
Outcome RunNamedRetry(const std::string& name, int attempts, int initialDelayMs, int maxDelayMs, Send send, Done done,
                      std::function<int64_t(const Outcome&)> hook = nullptr) {
  RetryHelper policy(name, attempts, initialDelayMs, maxDelayMs);
  return policy.RetryUntil(send, done, std::move(hook));
}
