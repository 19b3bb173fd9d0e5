// How the commands of tavomgr fail: a Failure carries the exit status and
// the one line that goes to standard error (an empty line prints nothing).
// Lower layers return plain texts (Error); the command that meets one
// decides its status and adds "[Error] ". Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tavo::credmgr {

struct Failure {
  int status = 1;
  std::string message;
};

// The outcome of an action: nothing on success.
using Outcome = std::optional<Failure>;

inline Failure Fail(int status, std::string message) { return Failure{status, std::move(message)}; }

// A failure text of a lower layer, not yet a command's outcome.
using Error = std::optional<std::string>;

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error error;
  bool ok() const { return !error.has_value(); }
};

}  // namespace tavo::credmgr
