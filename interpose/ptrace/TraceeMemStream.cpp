#include "interpose/ptrace/TraceeMemStream.h"

#include <string>

#include "libc/RealFunctions.h"

TraceeMemStream::TraceeMemStream(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/mem";
  file_ = real_fopen(path.c_str(), "r+b");
}

TraceeMemStream::~TraceeMemStream() {
  if (file_) (void)real_fclose(file_);  // the tracee's memory: nothing to lose on close
}

bool TraceeMemStream::Seek(uint64_t address) {
  if (!Usable()) return false;
  // Flush first: the stream may hold output, and fseeko drops read-ahead.
  if (real_fflush(file_) != 0 || real_fseeko(file_, static_cast<off_t>(address), SEEK_SET) != 0) {
    failed_ = true;
    return false;
  }
  return true;
}

bool TraceeMemStream::ReadNext(void* unit, size_t size) {
  if (!Usable()) return false;
  if (real_fread(unit, 1, size, file_) != size) {
    failed_ = true;
    return false;
  }
  return true;
}

bool TraceeMemStream::Read(uint64_t address, void* buffer, size_t length) {
  return Seek(address) && (length == 0 || ReadNext(buffer, length));
}

bool TraceeMemStream::Write(uint64_t address, const void* buffer, size_t length) {
  if (!Seek(address)) return false;
  if (real_fwrite(buffer, 1, length, file_) != length || real_fflush(file_) != 0) {
    failed_ = true;
    return false;
  }
  return true;
}
