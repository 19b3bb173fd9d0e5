#include "interpose/bodies/descriptors/CopyBodies.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/descriptors/PositionalIoGate.h"
#include "interpose/context/AlternateFS.h"
#include "libc/PointerProbe.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

constexpr size_t kCopyBuffer = 131072;
// Below this a server-side copy costs more than it saves.
constexpr int64_t kServerCopyAbove = 0xffffff;

ssize_t SendfileAsCopyFn(int in, off64_t* inOffset, int out, off64_t*, size_t length, unsigned) {
  return real_sendfile(out, in, inOffset, length);
}
ssize_t Sendfile64AsCopyFn(int in, off64_t* inOffset, int out, off64_t*, size_t length, unsigned) {
  return real_sendfile64(out, in, inOffset, length);
}

// One side of a copy: a descriptor of ours (handle) or the kernel's, read
// or written at an offset (which the caller advances) or at its position.
struct CopyEnd {
  int fd;
  off64_t* offset;
  std::shared_ptr<HandleClientFile> handle;

  // Where the copy starts: the offset, or the descriptor's position.
  int64_t Start() {
    if (offset) return *offset;
    return handle ? handle->lseek(0, SEEK_CUR) : real_lseek(fd, 0, SEEK_CUR);
  }

  ssize_t Read(char* buffer, size_t count) {
    if (!offset) return handle ? handle->read(buffer, count) : real_read(fd, buffer, count);
    if (!handle) return real_pread(fd, buffer, count, *offset);
    PositionalIoScope gate(fd);
    return handle->pread(buffer, count, *offset);
  }

  ssize_t Write(const char* buffer, size_t count) {
    if (!offset) return handle ? handle->write(buffer, count) : real_write(fd, buffer, count);
    if (!handle) return real_pwrite(fd, buffer, count, *offset);
    PositionalIoScope gate(fd);
    return handle->pwrite(buffer, count, *offset);
  }

  // Bytes read but not written go back, so the next call reads them again.
  void Unread(size_t count) {
    if (count == 0 || offset) return;
    int saved = errno;
    if (handle) {
      (void)handle->lseek(-static_cast<int64_t>(count), SEEK_CUR);
    } else {
      (void)real_lseek(fd, -static_cast<off_t>(count), SEEK_CUR);
    }
    errno = saved;
  }
};

// Two descriptors of ours, both at byte 0, a length that covers the whole
// input: the back end may copy the object itself. Any length from the
// input's size up counts (cp asks for SSIZE_MAX bytes, sendfile callers
// often for SIZE_MAX): the copy ends at the end of the input either way.
// Bytes copied; -1 with EOPNOTSUPP or EXDEV when the buffered copy must do
// it, -1 with another errno for a failure to report.
ssize_t TryWholeFileCopy(AlternateFS& context, CopyEnd& in, CopyEnd& out, size_t length) {
  int64_t size = in.handle->size();
  if (size <= kServerCopyAbove || length < static_cast<uint64_t>(size) || in.Start() != 0 ||
      out.Start() != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  std::string from = in.handle->name(), to = out.handle->name();
  if (!context.Aggregate().sameFileSystem(from, to)) {
    errno = EXDEV;
    return -1;
  }
  // With an offset pointer the copy moves the offset, not the position.
  int64_t inPosition = in.handle->lseek(0, SEEK_CUR);
  int64_t copied = context.CopyWholeFile(from, to, false, in.handle.get(), out.handle.get());
  if (copied < 0) return -1;
  if (in.offset) {
    (void)in.handle->lseek(inPosition, SEEK_SET);
    *in.offset = copied;
  }
  if (out.offset) {
    *out.offset = copied;
  } else {
    (void)out.handle->lseek(copied, SEEK_SET);
  }
  return static_cast<ssize_t>(copied);
}

ssize_t BufferedCopy(CopyEnd& in, CopyEnd& out, size_t length) {
  std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  size_t remaining = length;
  ssize_t total = 0;
  while (remaining > 0) {
    ssize_t got = in.Read(buffer.get(), std::min(remaining, kCopyBuffer));
    if (got < 0) return total > 0 ? total : -1;
    if (got == 0) break;
    size_t done = 0;
    bool stop = false;
    while (done < static_cast<size_t>(got)) {
      ssize_t put = out.Write(buffer.get() + done, static_cast<size_t>(got) - done);
      if (put <= 0) {
        stop = true;
        if (put < 0 && total == 0) {
          in.Unread(static_cast<size_t>(got) - done);
          return -1;
        }
        break;
      }
      done += static_cast<size_t>(put);
      total += put;
      remaining -= static_cast<size_t>(put);
      if (in.offset) *in.offset += put;
      if (out.offset) *out.offset += put;
    }
    if (stop || done < static_cast<size_t>(got)) {
      in.Unread(static_cast<size_t>(got) - done);
      break;
    }
  }
  return total;
}

}  // namespace

ssize_t CopyBetweenDescriptors(AlternateFS* context, int in, off64_t* inOffset, int out,
                               off64_t* outOffset, size_t length, unsigned flags,
                               RealCopyFn real) {
  AlternateFS* c = Serving(context);
  if (!c) return real(in, inOffset, out, outOffset, length, flags);
  CopyEnd from{in, inOffset, c->LookupHandle(in)};
  CopyEnd to{out, outOffset, c->LookupHandle(out)};
  if (!from.handle && !to.handle) return real(in, inOffset, out, outOffset, length, flags);
  if ((inOffset && !ProbeWritableRange(inOffset, sizeof *inOffset)) ||
      (outOffset && !ProbeWritableRange(outOffset, sizeof *outOffset))) {
    return FailWith(EFAULT);
  }
  if (from.handle && to.handle) {
    ssize_t copied = TryWholeFileCopy(*c, from, to, length);
    if (copied >= 0 || (errno != EOPNOTSUPP && errno != EXDEV)) return copied;
  }
  return BufferedCopy(from, to, length);
}

ssize_t SendfileBody(AlternateFS* context, int out, int in, off_t* offset, size_t count) {
  return CopyBetweenDescriptors(context, in, offset, out, nullptr, count, 0, SendfileAsCopyFn);
}

ssize_t Sendfile64Body(AlternateFS* context, int out, int in, off64_t* offset, size_t count) {
  return CopyBetweenDescriptors(context, in, offset, out, nullptr, count, 0, Sendfile64AsCopyFn);
}

ssize_t SpliceBody(AlternateFS* context, int in, off64_t* inOffset, int out, off64_t* outOffset,
                   size_t length, unsigned flags) {
  return CopyBetweenDescriptors(context, in, inOffset, out, outOffset, length, flags, real_splice);
}

ssize_t CopyFileRangeBody(AlternateFS* context, int in, off64_t* inOffset, int out,
                          off64_t* outOffset, size_t length, unsigned flags) {
  return CopyBetweenDescriptors(context, in, inOffset, out, outOffset, length, flags,
                                real_copy_file_range);
}

}  // namespace tavo
