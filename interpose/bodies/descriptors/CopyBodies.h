// The kernel-side copies (sendfile, sendfile64, splice, copy_file_range)
// when a descriptor of ours takes part. Between two descriptors that the
// kernel knows the real call runs; otherwise the copy is ours: a whole
// large object copied to another object of the same back end is copied by
// the back end itself (a server-side copy), everything else through a
// buffer by read and write. An offset pointer, or else the descriptor's
// position, moves only by the bytes that reached the output, so a short
// write (a full non-blocking pipe) loses nothing. The flags go to the real
// call only. Any thread; sets errno as the C library does.
#pragma once

#include <sys/types.h>

#include <cstddef>

class AlternateFS;

namespace tavo {

// The copy_file_range and splice shape; sendfile's real call is adapted to it.
using RealCopyFn = ssize_t (*)(int in, off64_t* inOffset, int out, off64_t* outOffset,
                               size_t length, unsigned flags);

// Bytes copied, or -1 with errno when nothing was copied.
ssize_t CopyBetweenDescriptors(AlternateFS* context, int in, off64_t* inOffset, int out,
                               off64_t* outOffset, size_t length, unsigned flags, RealCopyFn real);

ssize_t SendfileBody(AlternateFS* context, int out, int in, off_t* offset, size_t count);
ssize_t Sendfile64Body(AlternateFS* context, int out, int in, off64_t* offset, size_t count);
ssize_t SpliceBody(AlternateFS* context, int in, off64_t* inOffset, int out, off64_t* outOffset,
                   size_t length, unsigned flags);
ssize_t CopyFileRangeBody(AlternateFS* context, int in, off64_t* inOffset, int out,
                          off64_t* outOffset, size_t length, unsigned flags);

}  // namespace tavo
