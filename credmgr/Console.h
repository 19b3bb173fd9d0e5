// Console output of tavomgr: the process-wide switches of its global flags,
// colours, the progress spinner, the console print functions that JSON
// mode silences, and the yes/no confirmation. The switches are set once by
// the command line before any command runs and only read afterwards; the
// spinner draws from its own thread and takes its own lock. Output goes to
// the C library's stdout and stderr streams.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "credmgr/Failure.h"

namespace tavo::credmgr {

struct Switches {
  bool json = false;
  bool color = false;
  bool interactive = false;
  bool force = false;
  std::string billing;
  bool progress = false;
};
// The switches of this run; tests reset them between cases.
Switches& Global();

// A text attribute sequence: 31 red, 32 green, 33 yellow, 4 underline.
class Colour {
 public:
  Colour() = default;
  explicit Colour(std::string codes) : codes_(std::move(codes)) {}
  // The text between the attribute and the reset, or the plain text
  // when the color switch is off.
  std::string operator()(const std::string& text) const;

 private:
  std::string codes_;
};

// The progress spinner: frames ⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏ every 100 ms, then the suffix.
// Outside interactive mode it draws nothing; a suffix becomes a "- text"
// line instead (none in JSON mode).
class Spinner {
 public:
  Spinner() = default;
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;
  void Start();
  void Stop();
  void Suffix(const std::string& text);
  void StartWithSuffix(const std::string& text);

 private:
  void Draw();
  void DrawFrame(size_t i);  // with mu_ held
  std::mutex mu_;  // guards suffix_, running_ and the drawing
  std::condition_variable wake_;
  std::string suffix_;
  bool running_ = false;
  std::thread thread_;
};

// Console output: nothing in JSON mode.
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const std::string& text);
void Println(const std::string& text);

// Asks on the terminal when askAlways or the interactive switch is set,
// until the answer is yes or no; otherwise answers from the force switch
// with a warning. A read failure (end of input) is returned.
Result<bool> Confirm(const std::string& message, const std::string& question, bool askAlways = false);

}  // namespace tavo::credmgr
