// Direct I/O beside a file's ordinary descriptor: the upload copy writes
// large parts, and the disk cache the bytes of an object being pinned,
// past the page cache through a second descriptor of the same file.
#pragma once

#include <cstdint>

// What direct I/O asks of buffers, offsets and lengths: whole blocks. A
// page covers the block sizes of the usual disks, and a file system that
// asks for more refuses the first transfer, which then goes through the
// page cache.
inline constexpr uint64_t kDirectIoAlignment = 4096;
[[nodiscard]] inline bool DirectAligned(uint64_t value) { return value % kDirectIoAlignment == 0; }
[[nodiscard]] inline bool DirectAligned(const void* address) {
  return DirectAligned(reinterpret_cast<uintptr_t>(address));
}

// fd's file opened again by name (relative to dirFd, or AT_FDCWD for a
// path) with O_DIRECT, the access mode given, O_NOFOLLOW and close-on-exec,
// in the private range; -1 when the file system refuses O_DIRECT or the
// name no longer leads to fd's file.
[[nodiscard]] int OpenDirectTwin(int dirFd, const char* name, int fd, int accessMode);
