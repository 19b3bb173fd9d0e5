// Services that the stat, attribute and namespace back ends use from the
// open, listing and copy parts of the context, in the small form those back
// ends need until the full versions take their place: the open handle of a
// path (by the handle's name in the descriptor table), the unlinked mark,
// and a whole-file copy (server side first, then by reading and writing).
// Listings are not cached yet, so there is nothing to mark dirty.
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "interpose/context/AlternateFS.h"

std::shared_ptr<HandleClientFile> AlternateFS::FindOpenHandleByPath(const std::string& path) {
  pid_t self = getpid();
  std::lock_guard<std::mutex> guard(fdTableMutex_);
  for (const auto& [fd, h] : fdTable_) {
    if (h && h->ownerPid() == self && h->name() == path) return h;
  }
  return nullptr;
}

void AlternateFS::MarkParentListingsDirty(const std::string& path) { (void)path; }

void AlternateFS::MarkOpenHandlesUnlinked(const std::string& path) {
  std::vector<std::shared_ptr<HandleClientFile>> marked;
  {
    std::lock_guard<std::mutex> guard(fdTableMutex_);
    for (const auto& [fd, h] : fdTable_) {
      if (h && h->name() == path) marked.push_back(h);
    }
  }
  for (const auto& h : marked) h->setState(kStateUnlinked);
}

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
