// The whole-file copy that the link emulation uses, in the small form it
// needs until the copy back end takes its place: the server-side copy
// first, then, where allowed, reading and writing.
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "interpose/context/AlternateFS.h"

int64_t AlternateFS::CopyWholeFile(const std::string& from, const std::string& to,
                                   bool allowFallback) {
  struct stat st;
  if (aggregate_.stat(from.c_str(), &st, true, nullptr) != 0) return -1;
  if (aggregate_.copyFile(from, to, -2) == 0) return st.st_size;
  if (!allowFallback) return -1;
  std::unique_ptr<ClientFile> in = aggregate_.open(from.c_str(), O_RDONLY, 0);
  if (!in) return -1;
  std::unique_ptr<ClientFile> out =
      aggregate_.open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777);
  if (!out) {
    int err = errno;
    in->close();
    errno = err;
    return -1;
  }
  std::vector<char> buffer(1 << 20);
  int64_t total = 0;
  int err = 0;
  for (;;) {
    ssize_t n = in->read(buffer.data(), buffer.size());
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = out->write(buffer.data() + done, size_t(n - done));
      if (w <= 0) {
        err = w < 0 ? errno : EIO;
        break;
      }
      done += w;
    }
    if (err) break;
    total += n;
  }
  in->close();
  if (out->close() != 0 && !err) err = errno;
  if (err) {
    errno = err;
    return -1;
  }
  return total;
}
