// DirectoryHost: the context services behind directory streams beyond
// routing: the real C library's directory calls (through real_ stubs in
// the context's implementation, never the exported ones), placeholder
// descriptors for streams that have no kernel directory, descriptor
// closing through the interposer bodies (so the tables
// stay right), and the optional hooks (permission walk, read-ahead, Twine
// folders). Callable from any thread; DirectoryStreams never calls it with
// its listing lock held, except CloseFd from closedir and ReadDir during a
// refresh.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>

#include "clientfs/FileAttrib.h"
#include "interpose/context/directories/RoutingHost.h"

class DirectoryHost : public RoutingHost {
 public:
  // Real directory streams.
  [[nodiscard]] virtual DIR* RealOpendir(const char* path) = 0;
  [[nodiscard]] virtual DIR* RealFdopendir(int fd) = 0;
  // The real stream of path relative to a kernel directory descriptor, as
  // the C library's scandirat opens it; null with errno.
  [[nodiscard]] virtual DIR* RealOpendirAt(int dirfd, const char* path) = 0;
  // The next record, or null at the end or on an error.
  [[nodiscard]] virtual struct dirent64* RealReaddir(DIR* dir) = 0;
  virtual void RealRewinddir(DIR* dir) = 0;
  [[nodiscard]] virtual long RealTelldir(DIR* dir) = 0;
  virtual void RealSeekdir(DIR* dir, long location) = 0;
  [[nodiscard]] virtual int RealDirfd(DIR* dir) = 0;
  virtual int RealClosedir(DIR* dir) = 0;

  // A descriptor that stands for a directory without a kernel stream: a
  // placeholder handle for routerPath entered in the descriptor table
  // (programPath as the program wrote it); -1 with errno when none can be
  // made.
  [[nodiscard]] virtual int MakePlaceholderFd(const std::string& routerPath,
                                              const std::string& programPath) = 0;
  // close through the interposer bodies.
  virtual int CloseFd(int fd) = 0;
  // For one of the process's cloud descriptors: the handle's name; false
  // for any other descriptor.
  [[nodiscard]] virtual bool CloudFdName(int fd, std::string* name) = 0;
  // The text that (dirfd, path) stands for; with an empty path the
  // descriptor's own path. *faking (when given) is set when dirfd is one
  // of the process's faking handles.
  [[nodiscard]] virtual std::string ResolveAtPath(int dirfd, const char* path, bool* faking) = 0;

  // Monotonic clock in nanoseconds (listings older than six seconds are
  // read again).
  [[nodiscard]] virtual uint64_t NowNs() = 0;

  // Optional hooks; the defaults do nothing.
  // The permission walk for read access along a cloud path; false with
  // errno when it refuses.
  [[nodiscard]] virtual bool CheckReadPermission(const std::string& routerPath) { return true; }
  // A cloud listing that was just read, handed to the read-ahead cache.
  virtual void PrefetchListing(const std::string& routerPath, DirEntryList&& entries) {}
  // Twine folders: the back end, whether a path lies in one, and the
  // hidden and marker-prefixed names of its listings.
  [[nodiscard]] virtual bool IsTwineBackEnd(ClientFS* fs) { return false; }
  [[nodiscard]] virtual bool TwineRootContaining(const std::string& path) { return false; }
  [[nodiscard]] virtual bool IsHiddenListingName(const char* name) { return false; }
  // The name without its marker prefix, or false when it has none.
  [[nodiscard]] virtual bool StripMarkerPrefix(const char* name, std::string* plain) {
    return false;
  }
};
