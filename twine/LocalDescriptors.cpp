#include "twine/LocalDescriptors.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "libc/RealFunctions.h"
#include "twine/ErrnoKeeper.h"

namespace twine {

namespace {

std::mutex gMutex;
std::vector<int>& HeldBack() {  // guarded by gMutex
  static std::vector<int>* held = new std::vector<int>;  // never freed: closes may run at exit
  return *held;
}
std::atomic<size_t> gHeldCount{0};

// Whether any lock that fd's own open file description does not hold is
// held on its file: another process's, another description's, or one of
// this process's classic record locks. Unknown counts as held.
bool LockedByAnyone(int fd) {
  struct flock q{};
  q.l_type = F_WRLCK;
  q.l_whence = SEEK_SET;
  q.l_start = 0;
  q.l_len = 0;
  if (real_fcntl(fd, F_OFD_GETLK, reinterpret_cast<long>(&q)) != 0) return true;
  return q.l_type != F_UNLCK;
}

// Whether a descriptor of this process, other than fd and the held-back
// ones, names fd's file. Unknown counts as named.
bool NamedByAnotherDescriptor(int fd, const std::vector<int>& held) {
  struct stat want;
  if (real_fstat(fd, &want) != 0) return false;  // nothing to keep it for
  int dirFd = real_open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = dirFd < 0 ? nullptr : real_fdopendir(dirFd);
  if (!listing) {
    if (dirFd >= 0) real_close(dirFd);
    return true;
  }
  bool named = false;
  while (struct dirent* e = real_readdir(listing)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int other = std::atoi(e->d_name);
    if (other == fd || other == dirFd || std::find(held.begin(), held.end(), other) != held.end()) continue;
    struct stat st;
    if (real_fstat(other, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
      named = true;
      break;
    }
  }
  real_closedir(listing);
  return named;
}

bool MustWait(int fd, const std::vector<int>& held) { return LockedByAnyone(fd) && NamedByAnotherDescriptor(fd, held); }

void CloseHeldBackLocked() {
  std::vector<int>& held = HeldBack();
  for (size_t i = 0; i < held.size();) {
    if (MustWait(held[i], held)) {
      ++i;
      continue;
    }
    real_close(held[i]);
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
  }
  gHeldCount = held.size();
}

}  // namespace

void CloseLocalDescriptor(int fd, bool ownDescription) {
  if (fd < 0) return;
  ErrnoKeeper keep;
  std::lock_guard<std::mutex> g(gMutex);
  std::vector<int>& held = HeldBack();
  if (MustWait(fd, held)) {
    // Held back, the descriptor must not keep its own description's
    // locks; a plain close ends them with the description.
    if (ownDescription) {
      struct flock all{};
      all.l_type = F_UNLCK;
      all.l_whence = SEEK_SET;
      (void)real_fcntl(fd, F_OFD_SETLK, reinterpret_cast<long>(&all));  // nothing held is no failure
    }
    held.push_back(fd);
  } else {
    real_close(fd);
  }
  CloseHeldBackLocked();
}

void ResetLocalDescriptorsInChild() { new (&gMutex) std::mutex(); }

void CloseHeldBackDescriptors() {
  if (gHeldCount.load() == 0) return;
  ErrnoKeeper keep;
  std::lock_guard<std::mutex> g(gMutex);
  CloseHeldBackLocked();
}

}  // namespace twine
