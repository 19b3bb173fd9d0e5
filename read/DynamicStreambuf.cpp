#include "read/DynamicStreambuf.h"

#include <algorithm>
#include <limits>

#include "common/CloudLog.h"

DynamicStreambuf::DynamicStreambuf(uint32_t blockSize, uint64_t expected)
    : DynamicCircularBufferSWMR(blockSize, expected) {
  ResetPutArea();
}

DynamicStreambuf::DynamicStreambuf(uint32_t blockSize, char* storage, uint64_t length)
    : DynamicCircularBufferSWMR(blockSize, storage, length) {
  ResetPutArea();
}

// The put area lies in the block that holds the write position and stops
// one byte short of its end, so the byte that fills a block comes through
// Write and the whole block is published at once. Where no block is there
// yet it is empty: the first character grows the ring through overflow.
void DynamicStreambuf::ResetPutArea() {
  auto [position, end] = WriteRoom();
  if (!position) {
    setp(nullptr, nullptr);
    return;
  }
  setp(position, end - 1);
}

void DynamicStreambuf::CommitPutArea() {
  if (pptr() != pbase()) CommitInPlace(static_cast<uint64_t>(pptr() - pbase()));
}

std::streamsize DynamicStreambuf::xsputn(const char_type* s, std::streamsize n) {
  // Characters still in the put area come first, or the bulk write would
  // land on top of them.
  CommitPutArea();
  for (std::streamsize left = n; left > 0;) {
    auto piece = static_cast<uint32_t>(std::min<std::streamsize>(left, std::numeric_limits<uint32_t>::max()));
    Write(s, piece);
    s += piece;
    left -= piece;
  }
  ResetPutArea();
  return n;
}

DynamicStreambuf::int_type DynamicStreambuf::overflow(int_type c) {
  CommitPutArea();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    char byte = traits_type::to_char_type(c);
    Write(&byte, 1);
  }
  ResetPutArea();
  return traits_type::not_eof(c);
}

int DynamicStreambuf::sync() {
  CommitPutArea();
  ResetPutArea();
  return 0;
}

// Positions exist for output only, and only as the count written so far:
// nothing moves.
DynamicStreambuf::pos_type DynamicStreambuf::OutputPosition(std::ios_base::openmode which, const char* warning) {
  if (which == std::ios_base::in) {
    CloudLogPrintf(LOG_WARNING, "%s", warning);
    return pos_type(off_type(-1));
  }
  if (which == std::ios_base::out) return pos_type(static_cast<off_type>(Written()));
  return pos_type(off_type(-1));
}

DynamicStreambuf::pos_type DynamicStreambuf::seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode which) {
  return OutputPosition(which, "DynamicStreambuf::seekoff() called for input but is disabled. Use QKStream::pread() instead.");
}

DynamicStreambuf::pos_type DynamicStreambuf::seekpos(pos_type, std::ios_base::openmode which) {
  return OutputPosition(which, "DynamicStreambuf::seekpos() called for input but is disabled. Use QKStream::pread() instead.");
}

std::streamsize DynamicStreambuf::showmanyc() {
  CloudLogPrintf(LOG_WARNING, "DynamicStreambuf::showmanyc() called but is disabled. Use QKStream::pread() instead.");
  return 0;
}

std::streamsize DynamicStreambuf::xsgetn(char_type*, std::streamsize) {
  CloudLogPrintf(LOG_WARNING, "DynamicStreambuf::xsgetn() called but is disabled. Use QKStream::pread() instead.");
  return 0;
}

DynamicStreambuf::int_type DynamicStreambuf::underflow() {
  CloudLogPrintf(LOG_WARNING, "DynamicStreambuf::underflow() called but is disabled. Use QKStream::pread() instead.");
  return traits_type::eof();
}

DynamicStreambuf::int_type DynamicStreambuf::uflow() {
  CloudLogPrintf(LOG_WARNING, "DynamicStreambuf::uflow() called but is disabled. Use QKStream::pread() instead.");
  return traits_type::eof();
}

QKStream::~QKStream() {
  std::streambuf* buffer = rdbuf();
  if (buffer && !dynamic_cast<DynamicStreambuf*>(buffer)) {
    rdbuf(nullptr);
    delete buffer;
  }
}

int64_t QKStream::pread(char* dst, uint64_t offset, uint64_t length) {
  auto* ring = dynamic_cast<DynamicStreambuf*>(rdbuf());
  return ring ? ring->ReadAt(dst, offset, length) : -1;
}
