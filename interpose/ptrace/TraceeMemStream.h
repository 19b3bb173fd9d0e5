// TraceeMemStream: one read-write descriptor on a tracee's
// "/proc/<pid>/mem", kept by the dispatcher for the tracee's life, read and
// written at the address itself (pread, pwrite) so that no step positions
// it first; a run of ReadNext calls reads ahead into a buffer. A stream
// that could not be opened is bad; one whose read, write or positioning
// failed is failed; either state is for good (nothing clears it), and from
// then on the callers use the word-wise ptrace requests. The tracer thread
// alone uses it, while the tracee is stopped.
#pragma once

#include <cstddef>
#include <cstdint>

class TraceeMemStream {
 public:
  explicit TraceeMemStream(int pid);
  ~TraceeMemStream();
  TraceeMemStream(const TraceeMemStream&) = delete;
  TraceeMemStream& operator=(const TraceeMemStream&) = delete;

  // Neither bad nor failed.
  [[nodiscard]] bool Usable() const { return fd_ >= 0 && !failed_; }
  [[nodiscard]] bool Bad() const { return fd_ < 0; }

  // Each reads or writes all `length` bytes at the address; false, and the
  // stream failed, when any step fails or fewer bytes than asked moved.
  [[nodiscard]] bool Read(uint64_t address, void* buffer, size_t length);
  [[nodiscard]] bool Write(uint64_t address, const void* buffer, size_t length);
  // Positions for a run of ReadNext calls; the read-ahead starts afresh.
  [[nodiscard]] bool Seek(uint64_t address);
  [[nodiscard]] bool ReadNext(void* unit, size_t size);

 private:
  // Seek, then move all length bytes at address by move (pread or pwrite
  // in the form move(at, done) with done bytes moved so far); false, and
  // the stream failed, when a step moves nothing.
  template <typename Move>
  [[nodiscard]] bool MoveAll(uint64_t address, size_t length, Move move);

  int fd_ = -1;
  bool failed_ = false;
  uint64_t next_ = 0;  // the tracee address the next read-ahead starts at
  unsigned char buffer_[1024];
  size_t buffered_ = 0;
  size_t taken_ = 0;
};
