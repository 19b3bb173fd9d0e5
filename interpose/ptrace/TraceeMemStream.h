// TraceeMemStream: one buffered read-write stream on a tracee's
// "/proc/<pid>/mem", kept by the dispatcher for the tracee's life. A stream
// that could not be opened is bad; one whose read, write or positioning
// failed is failed; either state is for good (nothing clears it), and from
// then on the callers use the word-wise ptrace requests. The tracer thread
// alone uses it, while the tracee is stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

class TraceeMemStream {
 public:
  explicit TraceeMemStream(int pid);
  ~TraceeMemStream();
  TraceeMemStream(const TraceeMemStream&) = delete;
  TraceeMemStream& operator=(const TraceeMemStream&) = delete;

  // Neither bad nor failed.
  [[nodiscard]] bool Usable() const { return file_ != nullptr && !failed_; }
  [[nodiscard]] bool Bad() const { return file_ == nullptr; }

  // Each positions the stream at the address first (flushing pending
  // output); false, and the stream failed, when any step fails or fewer
  // bytes than asked moved.
  [[nodiscard]] bool Read(uint64_t address, void* buffer, size_t length);
  [[nodiscard]] bool Write(uint64_t address, const void* buffer, size_t length);
  // Positions for a run of ReadNext calls.
  [[nodiscard]] bool Seek(uint64_t address);
  [[nodiscard]] bool ReadNext(void* unit, size_t size);

 private:
  FILE* file_ = nullptr;
  bool failed_ = false;
};
