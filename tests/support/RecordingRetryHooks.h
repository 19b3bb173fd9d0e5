// Retry hooks for tests: ones that record each retry line and sleep not at
// all (nor wait in an upload's shared cooldown), so a test sees the waits a
// server asked for without waiting them, and ones that neither wait nor log.
// Any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/RetryExponential.h"

namespace tavo::test {

// Retry hooks that neither wait nor log: retries run at once and quietly.
struct NoSleepRetryHooks : RetryHooks {
  void Sleep(int) override {}
  void Log(const char*) override {}
  void Cooldown(const std::function<void()>&) override {}
};

struct RecordingRetryHooks : RetryHooks {
  void Sleep(int) override {}
  void Cooldown(const std::function<void()>&) override {}
  void Log(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(text);
  }
  // How many lines hold the text.
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

}  // namespace tavo::test
