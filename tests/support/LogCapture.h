// LogCapture: while it lives, the process's log writes every line from
// TRACE up to a private file, which the test reads back. It replaces the
// log the process had and leaves none behind. One at a time per process.
#pragma once

#include <string>
#include <string_view>

namespace tavo::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::string Text() const;
  // How many lines hold the text.
  [[nodiscard]] int Count(std::string_view text) const;
  [[nodiscard]] bool Contains(std::string_view text) const { return Count(text) > 0; }

 private:
  std::string path_;
};

}  // namespace tavo::test
