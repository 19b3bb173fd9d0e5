/*
 * Writes the program's console output and asks its yes/no questions, steered by one shared set of
 * switches. JSON mode silences ordinary lines, while interactive mode turns progress text into an
 * animated line and lets Confirm prompt. The spinner draws from its own thread; a mutex guards its
 * text and running state, and Stop ends that thread before clearing the line.
 */
#include "credmgr/Console.h"

#include <cstdarg>
#include <cstdlib>

#include "credmgr/Text.h"

namespace tavo::credmgr {

namespace {
const char* const kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
}  // namespace

Switches& Global() {
  static Switches switches;
  return switches;
}

std::string Colour::operator()(const std::string& text) const {
  if (!Global().color || codes_.empty()) return text;
  return "\x1b[" + codes_ + "m" + text + "\x1b[0m";
}

Spinner::~Spinner() { Stop(); }

void Spinner::Start() {
  if (!Global().interactive) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return;
  running_ = true;
  DrawFrame(0);  // at once: a step shorter than a frame still shows
  thread_ = std::thread([this] { Draw(); });
}

void Spinner::Stop() {
  // The thread is moved out under the lock but joined after its release: Draw needs the mutex to
  // wake and see the stop, so joining while holding it would deadlock. Repeated calls return
  // early.
  std::thread drawer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    running_ = false;
    drawer = std::move(thread_);
  }
  wake_.notify_all();
  drawer.join();
  std::fputs("\r\x1b[K", stdout);  // clear the spinner's line
  std::fflush(stdout);
}

void Spinner::DrawFrame(size_t i) {
  // The caller holds mu_, since Suffix may change the text from another thread.
  const std::string frame = Colour("34;1")(kFrames[i % 10]);
  std::fprintf(stdout, "\r\x1b[K%s%s", frame.c_str(), suffix_.c_str());
  std::fflush(stdout);
}

void Spinner::Draw() {
  std::unique_lock<std::mutex> lock(mu_);
  for (size_t i = 1;; ++i) {
    // Waiting releases the mutex. A timeout draws the next frame, ten a second; a stop returns at
    // once.
    if (wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !running_; })) return;
    DrawFrame(i);
  }
}

void Spinner::Suffix(const std::string& text) {
  if (Global().interactive) {
    std::lock_guard<std::mutex> lock(mu_);
    suffix_ = text;
    return;
  }
  if (!Global().json) std::printf("- %s\n", Trim(text).c_str());
}

void Spinner::StartWithSuffix(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    suffix_ = text;
  }
  if (Global().interactive)
    Start();
  else if (!Global().json)
    std::printf("- %s\n", Trim(text).c_str());
}

void Printf(const char* format, ...) {
  if (Global().json) return;
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
}

void Print(const std::string& text) {
  if (!Global().json) std::fputs(text.c_str(), stdout);
}

void Println(const std::string& text) {
  if (!Global().json) std::printf("%s\n", text.c_str());
}

Result<bool> Confirm(const std::string& message, const std::string& question, bool askAlways) {
  if (askAlways || Global().interactive) {
    const Colour yellow("33");
    for (;;) {
      Print(message + ".");
      // The question shows even in JSON mode: a prompt the user must answer.
      std::fputs(yellow(" " + question + " [y/n]: ").c_str(), stdout);
      std::fflush(stdout);
      char* line = nullptr;
      size_t cap = 0;
      ssize_t n = getline(&line, &cap, stdin);
      std::string answer = n >= 0 ? std::string(line, n) : std::string();
      std::free(line);
      // End of input is a failure, not a "no"; asking again would loop forever.
      if (n < 0) return {false, "failed to read the answer: end of input"};
      answer = Lower(Trim(answer));
      if (answer == "y" || answer == "yes") return {true, {}};
      if (answer == "n" || answer == "no") return {false, {}};
    }
  }
  // With neither a prompt nor force, the answer is "no".
  if (!Global().force) {
    Println("[Warning] " + message + ". No changes made.");
    return {false, {}};
  }
  std::string tail = ". Replacing it.";
  // "Use X instead?" becomes ". Using X instead." in the warning.
  if (question.rfind("Use ", 0) == 0) {
    std::string rest = question.substr(4);
    if (!rest.empty() && rest.back() == '?') rest.pop_back();
    tail = ". Using " + rest + ".";
  }
  Println("[Warning] " + message + tail);
  return {true, {}};
}

}  // namespace tavo::credmgr
