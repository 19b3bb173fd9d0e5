#include "interpose/ptrace/TriggerPipe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "libc/RealFunctions.h"

int TriggerPipe::Create(int flags) {
  int fds[2];
  if (pipe2(fds, O_DIRECT | flags) != 0) return errno;
  readFd_ = fds[0];
  writeFd_ = fds[1];
  selected_ = -1;
  RememberWriteEnd();
  return 0;
}

void TriggerPipe::RememberWriteEnd() {
  struct stat st {};
  if (fstat(writeFd_, &st) == 0) {
    writeDev_ = st.st_dev;
    writeIno_ = st.st_ino;
  }
}

void TriggerPipe::Select(int end) {
  if (end == 0 && writeFd_ >= 0) {
    (void)real_close(writeFd_);  // a pipe end: nothing to flush
    writeFd_ = -3;
  } else if (end == 1 && readFd_ >= 0) {
    (void)real_close(readFd_);
    readFd_ = -3;
  }
  selected_ = end;
}

void TriggerPipe::Close() {
  if (selected_ == -2) return;
  if (selected_ != 0 && writeFd_ >= 0) (void)real_close(writeFd_);
  if (selected_ != 1 && readFd_ >= 0) (void)real_close(readFd_);
  readFd_ = -3;
  writeFd_ = -3;
  selected_ = -2;
}

void TriggerPipe::Adopt(int writeFd) {
  int flags = fcntl(writeFd, F_GETFD);
  if (flags >= 0) (void)fcntl(writeFd, F_SETFD, flags | FD_CLOEXEC);
  readFd_ = -1;
  writeFd_ = writeFd;
  selected_ = 1;
  RememberWriteEnd();
}

int TriggerPipe::Send(char kind, uint8_t value, char phase) {
  if (!HasListener()) {
    errno = EBADFD;
    return kBadEnd;
  }
  // The plain fstat call, not the C library's fstatat: a traced child
  // sends after installing its filter, which may trace the latter and
  // fails it with ENOSYS until the tracer can take seccomp stops.
  struct stat st {};
  if (syscall(SYS_fstat, writeFd_, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_dev != writeDev_ ||
      st.st_ino != writeIno_) {
    return EBADF;
  }
  const char message[3] = {kind, static_cast<char>(value), phase};
  ssize_t written = write(writeFd_, message, sizeof message);
  return written < 0 ? errno : static_cast<int>(written);
}

int TriggerPipe::Receive(TriggerStatus& out) {
  if (selected_ != 0 || readFd_ < 0) {
    errno = EBADFD;
    return kBadEnd;
  }
  char message[3];
  ssize_t got = read(readFd_, message, sizeof message);
  if (got == 3) {
    out = {message[0], static_cast<uint8_t>(message[1]), message[2]};
    return 3;
  }
  int error = got < 0 ? errno : 0;
  out = {static_cast<char>(got), static_cast<uint8_t>(error), 'A'};
  return -error;
}
