#include "credmgr/Selection.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "credmgr/Console.h"

namespace tavo::credmgr {

namespace {
constexpr size_t kListHeight = 20;
const char kInterrupted[] = "^C";

// Raw input on standard input while it lives: bytes one at a time, no
// echo, Ctrl-C a byte rather than a signal.
class RawTerminal {
 public:
  RawTerminal() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~(ICANON | ECHO | ISIG);
    raw.c_iflag &= ~(ICRNL | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ok_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (ok_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  bool ok() const { return ok_; }

 private:
  termios saved_{};
  bool ok_ = false;
};

enum class Key { Up, Down, Enter, Interrupt, Other, End };

Key ReadKey() {
  unsigned char c = 0;
  if (read(STDIN_FILENO, &c, 1) != 1) return Key::End;
  switch (c) {
    case '\r':
    case '\n': return Key::Enter;
    case 3: return Key::Interrupt;
    case 'k': return Key::Up;
    case 'j': return Key::Down;
    case 0x1b: {
      unsigned char seq[2] = {};
      if (read(STDIN_FILENO, &seq[0], 1) != 1 || read(STDIN_FILENO, &seq[1], 1) != 1) return Key::Other;
      // "ESC [ A" normally, "ESC O A" in the terminal's application mode.
      const bool cursor = seq[0] == '[' || seq[0] == 'O';
      if (cursor && seq[1] == 'A') return Key::Up;
      if (cursor && seq[1] == 'B') return Key::Down;
      return Key::Other;
    }
    default: return Key::Other;
  }
}

// Draws the window of rows starting at top, the cursor on row at; redraw
// first moves back up over the rows drawn before.
void Draw(const std::vector<std::string>& items, size_t top, size_t at, size_t rows, bool redraw) {
  std::string out = redraw ? "\x1b[" + std::to_string(rows) + "A" : "";
  for (size_t i = top; i < top + rows; ++i)
    out += "\r\x1b[2K" + std::string(i == at ? "> " : "  ") + items[i] + "\r\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

Result<std::string> Choose(const std::string& label, const std::vector<std::string>& items, const std::string& header,
                           bool interactive) {
  if (interactive) return SelectionList(label, items);
  Print(header);
  for (const std::string& item : items) Println(" [*] " + item);
  return {{}, ""};
}
}  // namespace

Result<std::string> SelectionList(const std::string& label, const std::vector<std::string>& items) {
  if (!isatty(STDIN_FILENO)) return {{}, "[Error] A selection list needs a terminal on standard input."};
  if (items.empty()) return {{}, "[Error] Nothing to select."};
  RawTerminal raw;
  if (!raw.ok()) return {{}, "[Error] Cannot set up the terminal for a selection list."};
  const size_t rows = std::min(items.size(), kListHeight);
  std::printf("%s\r\n", label.c_str());
  size_t at = 0, top = 0;
  Draw(items, top, at, rows, false);
  for (;;) {
    switch (ReadKey()) {
      case Key::Up:
        if (at > 0) --at;
        break;
      case Key::Down:
        if (at + 1 < items.size()) ++at;
        break;
      case Key::Enter:
        return {items[at], {}};
      case Key::Interrupt:
      case Key::End:
        return {{}, kInterrupted};
      case Key::Other:
        continue;
    }
    if (at < top) top = at;
    if (at >= top + rows) top = at - rows + 1;
    Draw(items, top, at, rows, true);
  }
}

Result<std::string> SelectURI(const Codes& codes, const std::string& home) {
  Result<std::vector<std::string>> uris = ReadPairedURIs(codes, home);
  if (!uris.ok() || uris.value.empty()) return {{}, "[Warning] No URIs have been paired"};
  return Choose("Select a remote URI", uris.value,
                "\nPlease rerun Lumavault credentials managerproviding one of the following paired URIs:\n\n",
                Global().interactive);
}

Result<std::string> SelectCredfile(const Codes& codes, const std::string& home) {
  Result<std::vector<std::string>> names = ReadImported(codes, home);
  if (!names.ok()) return {{}, names.error};
  if (names.value.empty()) return {{}, "[Warning] No credential files have been imported yet"};
  return Choose("Select a credential file", names.value,
                "\nPlease rerun Lumavault credentials managerproviding one of the following imported credential "
                "files:\n\n",
                Global().interactive);
}

}  // namespace tavo::credmgr
