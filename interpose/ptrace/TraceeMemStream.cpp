#include "interpose/ptrace/TraceeMemStream.h"

#include <cstring>
#include <string>

#include "libc/RealFunctions.h"

TraceeMemStream::TraceeMemStream(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/mem";
  fd_ = real_open(path.c_str(), O_RDWR);
}

TraceeMemStream::~TraceeMemStream() {
  if (fd_ >= 0) (void)real_close(fd_);  // the tracee's memory: nothing to lose on close
}

bool TraceeMemStream::Seek(uint64_t address) {
  if (!Usable()) return false;
  next_ = address;
  buffered_ = 0;
  taken_ = 0;
  return true;
}

bool TraceeMemStream::ReadNext(void* unit, size_t size) {
  auto* out = static_cast<unsigned char*>(unit);
  while (size > 0) {
    if (!Usable()) return false;
    if (taken_ == buffered_) {
      // One read a stop for most names: the tracee's memory changes only
      // while it runs, and every Seek starts the buffer afresh.
      const ssize_t got = real_pread64(fd_, buffer_, sizeof buffer_, static_cast<off64_t>(next_));
      if (got <= 0) {
        failed_ = true;
        return false;
      }
      next_ += static_cast<uint64_t>(got);
      buffered_ = static_cast<size_t>(got);
      taken_ = 0;
    }
    const size_t take = size < buffered_ - taken_ ? size : buffered_ - taken_;
    std::memcpy(out, buffer_ + taken_, take);
    taken_ += take;
    out += take;
    size -= take;
  }
  return true;
}

template <typename Move>
bool TraceeMemStream::MoveAll(uint64_t address, size_t length, Move move) {
  if (!Seek(address)) return false;
  for (size_t done = 0; done < length;) {
    const ssize_t moved = move(static_cast<off64_t>(address + done), done);
    if (moved <= 0) {
      failed_ = true;
      return false;
    }
    done += static_cast<size_t>(moved);
  }
  return true;
}

bool TraceeMemStream::Read(uint64_t address, void* buffer, size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  // A read that stops short at a page the tracee lacks ends in an error
  // when asked again.
  return MoveAll(address, length, [&](off64_t at, size_t done) {
    return real_pread64(fd_, out + done, length - done, at);
  });
}

bool TraceeMemStream::Write(uint64_t address, const void* buffer, size_t length) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  return MoveAll(address, length, [&](off64_t at, size_t done) {
    return real_pwrite64(fd_, in + done, length - done, at);
  });
}
