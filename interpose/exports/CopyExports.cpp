// The kernel-side copies, over CopyBodies.h.
#include <sys/sendfile.h>

#include "interpose/bodies/descriptors/CopyBodies.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) try {
  return SendfileBody(GetAlternateFS(), out_fd, in_fd, offset, count);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT ssize_t sendfile64(int out_fd, int in_fd, off64_t* offset, size_t count) try {
  return Sendfile64Body(GetAlternateFS(), out_fd, in_fd, offset, count);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT ssize_t splice(int fd_in, off64_t* off_in, int fd_out, off64_t* off_out, size_t len,
                           unsigned int flags) try {
  return SpliceBody(GetAlternateFS(), fd_in, off_in, fd_out, off_out, len, flags);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT ssize_t copy_file_range(int fd_in, off64_t* off_in, int fd_out, off64_t* off_out,
                                    size_t len, unsigned int flags) try {
  return CopyFileRangeBody(GetAlternateFS(), fd_in, off_in, fd_out, off_out, len, flags);
} TAVO_EXPORT_BOUNDARY(-1)
