/*
 * Builds, checks, reads and writes shadow headers, reads the URI behind them and derives the
 * hidden names. Header and URI are accessed at fixed offsets with pread and pwrite, so a
 * descriptor's file position neither matters nor moves. The name functions work on strings alone
 * and never look at the file system.
 */
#include "twine/ShadowFile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "libc/RealFunctions.h"

namespace twine {

namespace {
// Four characters without a NUL, hence memcpy and memcmp with sizeof.
constexpr char kMagic[4] = {'T', 'T', 'F', 'S'};
}

ShadowStruct MakeShadowStruct(int32_t mode, int64_t size) {
  ShadowStruct header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.structSize = kShadowHeaderSize;
  header.mode = mode;
  header.size = size;
  return header;
}

bool IsValidShadowStruct(const ShadowStruct& header) {
  return std::memcmp(header.magic, kMagic, sizeof kMagic) == 0 &&
         header.structSize == kShadowHeaderSize;
}

bool ReadShadowStruct(int fd, ShadowStruct* header) {
  ssize_t n = real_pread(fd, header, kShadowHeaderSize, 0);
  if (n < 0) return false;
  // The length is tested first, because a short read leaves part of the struct unfilled.
  if (static_cast<size_t>(n) != kShadowHeaderSize || !IsValidShadowStruct(*header)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

bool WriteShadowStruct(int fd, const ShadowStruct& header) {
  return real_pwrite(fd, &header, kShadowHeaderSize, 0) ==
         static_cast<ssize_t>(kShadowHeaderSize);
}

std::string ReadShadowUri(const std::string& shadowPath) {
  int fd = real_open(shadowPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  ShadowStruct header;
  std::string uri;
  if (ReadShadowStruct(fd, &header)) {
    char buffer[kShadowUriBufferSize];
    size_t got = 0;
    bool failed = false;
    // A read may return less than asked, so reading goes on until the buffer is full or the file
    // ends; after 100 bytes the next read starts at offset 124.
    while (got < sizeof buffer) {
      ssize_t n = real_pread(fd, buffer + got, sizeof buffer - got,
                             static_cast<off_t>(kShadowHeaderSize + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // The length is bounded by got, as the bytes read may hold no NUL. After a read error the URI
    // stays empty rather than cut short.
    if (!failed) uri.assign(buffer, strnlen(buffer, got));
  }
  real_close(fd);
  return uri;
}

std::string ShadowPathBeside(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "";
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return dir + std::string(kShadowMarker) + name;
}

std::string AsidePathBeside(const std::string& path) {
  std::string shadow = ShadowPathBeside(path);
  if (shadow.empty()) return "";
  size_t slash = shadow.rfind('/');
  // The second marker goes right after the last slash, at index 3 for a file in "/a/", or at 0 for
  // a bare name.
  return shadow.insert(slash == std::string::npos ? 0 : slash + 1, kShadowMarker);
}

}  // namespace twine
