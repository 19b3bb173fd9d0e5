// Async-signal-safe text building for the crash reporter: bounded appends of
// text, decimal and hexadecimal numbers into a caller-owned buffer, and
// whole-buffer writes. No allocation, no locale, no stdio.
#pragma once

#include <cstddef>
#include <cstdint>

class ReportText {
 public:
  ReportText(char* buf, size_t capacity) : buf_(buf), cap_(capacity) {}

  void Text(const char* s);
  void Bytes(const char* s, size_t n);
  void Dec(int64_t value);
  // Lower-case hex, zero-padded to at least minDigits (0 gives "0").
  void Hex(uint64_t value, int minDigits = 1);

  char* Data() { return buf_; }
  size_t Size() const { return len_; }
  // Room left, for reading straight into the buffer's tail.
  char* Tail() { return buf_ + len_; }
  size_t Room() const { return cap_ - len_; }
  void Grow(size_t n) { len_ += n < Room() ? n : Room(); }
  void Truncate(size_t n) { len_ = n < len_ ? n : len_; }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
};

// Writes all n bytes; false as soon as one write transfers nothing.
[[nodiscard]] bool WriteAll(int fd, const char* data, size_t n);
