// TriggerPipe: the packet pipe (O_DIRECT) over which a launched child tells
// its tracer, in three-byte messages, whether and how it is traced. One end
// is selected per side: -2 closed, -1 both ends open here, 0 the read end
// (tracer), 1 the write end (child). The child may run between fork and
// exec only: Send calls nothing but fstat and write, and allocates nothing.
#pragma once

#include <stdint.h>
#include <sys/types.h>

struct TriggerStatus {
  char kind = 0;
  uint8_t value = 0;
  char phase = 0;
};

class TriggerPipe {
 public:
  static constexpr int kBadEnd = -77;

  TriggerPipe() = default;
  ~TriggerPipe() { Close(); }
  TriggerPipe(const TriggerPipe&) = delete;
  TriggerPipe& operator=(const TriggerPipe&) = delete;

  // Both ends, selection -1; 0 or the errno of pipe2. flags adds to O_DIRECT.
  [[nodiscard]] int Create(int flags);
  // Keeps one end (0 read, 1 write) and closes the other.
  void Select(int end);
  void Close();
  // A started helper's inherited write end: marked close-on-exec, selected.
  void Adopt(int writeFd);

  // The byte count, or errno on a failed write; kBadEnd (errno EBADFD)
  // without a write end, and EBADF when the descriptor is no longer the
  // pipe (the program closed it and the number was reused): the message
  // must not reach another file.
  int Send(char kind, uint8_t value, char phase);
  // 3 with the message, or -errno with {read result, errno, 'A'}.
  int Receive(TriggerStatus& out);

  [[nodiscard]] int ReadFd() const { return readFd_; }
  [[nodiscard]] int WriteFd() const { return writeFd_; }
  [[nodiscard]] int Selected() const { return selected_; }
  [[nodiscard]] bool HasListener() const { return selected_ == 1 && writeFd_ >= 0; }

 private:
  void RememberWriteEnd();

  int readFd_ = -3;
  int writeFd_ = -3;
  int selected_ = -2;
  dev_t writeDev_ = 0;
  ino_t writeIno_ = 0;
};
