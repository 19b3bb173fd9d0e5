// The descriptor of a C library stream, read from the stream object as
// fileno does but without the call, for the stream interposers' first
// test. glibc (2.36, x86-64) keeps it in _fileno, meaningful only on a
// stream over a file (flag _IO_IS_FILEBUF); memory streams answer -1.
// Unlike fileno, errno is left alone. Reads only; any thread.
#pragma once

#include <stdio.h>

namespace tavo {

inline constexpr int kStreamFileBufferFlag = 0x2000;  // _IO_IS_FILEBUF

[[nodiscard]] inline int StreamDescriptor(FILE* stream) {
  return (stream->_flags & kStreamFileBufferFlag) && stream->_fileno >= 0 ? stream->_fileno : -1;
}

}  // namespace tavo
