#include "interpose/context/streams/StreamLines.h"

#include <errno.h>
#include <stdio.h>

#include "libc/LibcInternals.h"

namespace {

constexpr size_t kMinGivenSize = 50;
constexpr size_t kMaxGivenSize = 1048576;

// Reads into buffer[0..limit) one byte at a time until a newline (kept) or
// a read that gives no byte. The number of bytes stored.
size_t ReadLineBytes(char* buffer, size_t limit, ClientFile& handle) {
  size_t stored = 0;
  while (stored < limit) {
    char byte;
    if (handle.read(&byte, 1) != 1) break;
    buffer[stored++] = byte;
    if (byte == '\n') break;
  }
  return stored;
}

}  // namespace

char* FgetsFromHandle(char* buffer, int size, ClientFile& handle) {
  if (size < 2) return nullptr;
  size_t stored = ReadLineBytes(buffer, static_cast<size_t>(size) - 1, handle);
  if (stored == 0) return nullptr;
  buffer[stored] = '\0';
  return buffer;
}

char* FgetsCheckedFromHandle(char* buffer, size_t bufferLength, int size, ClientFile& handle) {
  if (size < 0 || static_cast<size_t>(size) <= bufferLength)
    return FgetsFromHandle(buffer, size, handle);
  size_t stored = ReadLineBytes(buffer, bufferLength, handle);
  if (stored == bufferLength) __chk_fail();  // no room left for the NUL
  if (stored == 0) return nullptr;
  buffer[stored] = '\0';
  return buffer;
}

ssize_t GetdelimFromHandle(const std::shared_ptr<HandleClientFile>& handle,
                           HandleReplacer& replacer, char** line, size_t* size, int delimiter,
                           void* (*allocate)(size_t), void* (*reallocate)(void*, size_t)) {
  StreamWrapperRef wrapper = GetUngetcHandle(handle, replacer);
  if (!*line) {
    if (*size < kMinGivenSize || *size > kMaxGivenSize) *size = kGetdelimDefaultSize;
    void* fresh = allocate(*size);
    if (!fresh) return errno = ENOMEM, -1;
    *line = static_cast<char*>(fresh);
  } else if (*size < 2) {
    // The loop below needs room for one byte and the NUL before it grows.
    void* grown = reallocate(*line, kGetdelimDefaultSize);
    if (!grown) return errno = ENOMEM, -1;
    *line = static_cast<char*>(grown);
    *size = kGetdelimDefaultSize;
  }
  size_t pos = 0;
  for (;;) {
    int c = wrapper.wrapper->ReadByteWithPrefetch(kGetdelimPrefetch);
    if (c == -1) {
      (*line)[pos] = '\0';
      if (pos == 0) return -1;
      errno = 0;
      return static_cast<ssize_t>(pos);
    }
    (*line)[pos] = static_cast<char>(c);
    if (pos + 2 == *size) {
      void* grown = reallocate(*line, *size * 2);
      if (!grown) {
        (*line)[pos + 1] = '\0';
        return errno = ENOMEM, -1;
      }
      *line = static_cast<char*>(grown);
      *size *= 2;
    }
    ++pos;
    if (c == (delimiter & 0xff)) {
      (*line)[pos] = '\0';
      errno = 0;
      return static_cast<ssize_t>(pos);
    }
  }
}
