// The descriptor numbers kept for the process's own use: the placeholder
// descriptors, the real files behind placeholder handles and the cloud
// engine's connections sit at or above kPrivateFdFloor, out of the low
// numbers a program takes for its own. A program that saves and replaces
// a number it finds open ("exec 3<", dup2 onto a chosen number) must never
// replace one of them: the library would go on using, and in the end
// close, a descriptor that is the program's by then.
#pragma once

inline constexpr int kPrivateFdFloor = 100;

// fd moved to the lowest free number at or above kPrivateFdFloor,
// close-on-exec, the old number closed; fd itself when it lies there
// already or no such number can be had. errno is kept. A number at or
// above the floor is recorded as the library's own (RecordPrivateFd).
[[nodiscard]] int MoveToPrivateRange(int fd);

// The process's record of its own descriptors in the private range, so
// that a program closing numbers wholesale (closefrom(3), close_range, a
// daemon's loop of close over every number) leaves them open: closed, the
// number would go to the program's next open, and the library would write
// its store pages or lock records into the program's file. The record
// covers kPrivateRecordSpan numbers from the floor; a number beyond it is
// not recorded. All of these are lock-free and async-signal-safe (they
// run in fork children), and keep errno.
inline constexpr int kPrivateRecordSpan = 4096;

// Records fd, with the identity of its file (device and inode), as the
// library's own. Called where the library makes a descriptor it keeps.
void RecordPrivateFd(int fd);
// Takes fd out of the record: the library is about to close it.
void ForgetPrivateFd(int fd);
// ForgetPrivateFd, then the C library's close; its answer.
int ClosePrivateFd(int fd);
// Whether fd is recorded and still open on the file recorded. An entry
// whose file changed (the library closed the number without a word, and
// the program opened it since) is dropped and answers false, so it never
// keeps a program's number from the program.
[[nodiscard]] bool IsRecordedPrivateFd(int fd);
// The lowest recorded number (as IsRecordedPrivateFd) in [from, last],
// or -1.
[[nodiscard]] int NextRecordedPrivateFd(unsigned from, unsigned last);

// Calls close(low, high) for each stretch of [first, last] between the
// recorded numbers, lowest first, and stops at the first that answers
// non-zero; answers that, or 0.
template <typename CloseStretch>
int ForEachStretchOutsideRecord(unsigned first, unsigned last, CloseStretch close) {
  unsigned from = first;
  for (;;) {
    int kept = NextRecordedPrivateFd(from, last);
    if (kept < 0) return close(from, last);
    unsigned keptNumber = static_cast<unsigned>(kept);
    if (keptNumber > from) {
      if (int rc = close(from, keptNumber - 1)) return rc;
    }
    if (keptNumber == last) return 0;
    from = keptNumber + 1;
  }
}

// While one lives on a thread, the opens that reach the library's open
// functions from that thread are its own (a database engine opening the
// files of the shared store, which it keeps for the process's life) and
// go straight to the C library, their descriptors moved into the private
// range. Nested scopes count.
class PrivateOpensScope {
 public:
  PrivateOpensScope();
  ~PrivateOpensScope();
  PrivateOpensScope(const PrivateOpensScope&) = delete;
  PrivateOpensScope& operator=(const PrivateOpensScope&) = delete;

  [[nodiscard]] static bool Active();
};
