// Opening directory streams: which directory a path is, where its listing
// comes from, and the DIR pointer the program receives.
#include <errno.h>

#include <mutex>

#include "common/CloudLog.h"
#include "interpose/context/directories/DirectoryStreams.h"
#include "libc/PrivateAlloc.h"

namespace {

constexpr int kAtFdCwd = -100;
constexpr size_t kPlaceholderBlock = 4;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

int DirectoryStreams::KindOf(ClientFS* fs, const std::string& path, const RoutingSettings& s) {
  if (fs && host_.IsTwineBackEnd(fs)) return kListingTwine;
  if (!s.cloud) return kListingPlain;
  if (host_.IsCloudRootPath(path)) return kListingRoot;
  if (path == "/") return kListingAboveRoot;
  if (host_.IsAboveCloudRoot(path)) {
    size_t length = path.size();
    while (length > 0 && path[length - 1] == '/') --length;
    return kListingAboveRoot + static_cast<int>(length & 0xffff);
  }
  return kListingPlain;
}

DIR* DirectoryStreams::Register(std::unique_ptr<DirectoryListing> listing) {
  DirectoryListing* raw = listing.get();
  DIR* dir = raw->realStream;
  if (!dir) {
    dir = static_cast<DIR*>(PrivateMalloc(kPlaceholderBlock));
    if (!dir) {
      if (raw->fd != -1) host_.CloseFd(raw->fd);
      errno = ENOMEM;
      return nullptr;
    }
    raw->fakeDir = true;
  }
  // A stream that reads through is never read again by us, so no change
  // needs to find it.
  const bool marked = !raw->ReadsThrough();
  uint64_t now = marked ? host_.NowNs() : 0;
  std::lock_guard<SpinWord> hold(listingLock_);
  listings_[dir] = std::move(listing);
  CloudLogPrintf(2, "wrap_opendir: adding %s with DIRP %p and listing %p", raw->path.c_str(),
                 static_cast<void*>(dir), static_cast<void*>(raw));
  std::atomic<DIR*>& slot = throughSlots_[ThroughSlot(dir)];
  if (marked) {
    pathIndex_[raw->path][dir] = StreamMark{false, now};
    // A stream closed while interception was off left its slot behind;
    // its address, now this stream's, must not pass for one that reads
    // through.
    if (slot.load(std::memory_order_relaxed) == dir) slot.store(nullptr, std::memory_order_release);
  } else {
    DIR* empty = nullptr;
    // A slot taken by another stream leaves this one to listings_.
    (void)slot.compare_exchange_strong(empty, dir, std::memory_order_release);
  }
  return dir;
}

DIR* DirectoryStreams::Open(int dirfd, const char* path, bool cloudPath, uint8_t readFlag) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  RoutingSettings settings = host_.Settings();
  bool faking = false;
  std::string full = dirfd == -1 ? std::string(path) : host_.ResolveAtPath(dirfd, path, &faking);
  ClientFS* fs = nullptr;
  std::string translated = faking
                               ? host_.SelectForOp(full.c_str(), 1, kUriStrict, false, &fs)
                               : host_.SelectForOp(full.c_str(), 1, settings.uriMode,
                                                   settings.cloud, &fs);
  ClientFS* local = host_.Router().GetLocalClientFS();
  const bool localLike = !fs || fs == local || host_.IsTwineBackEnd(fs);

  DIR* real = nullptr;
  int realError = 0;
  if (!translated.empty() && !cloudPath && localLike) {
    std::string cloudName;
    if (dirfd == -1 || dirfd == kAtFdCwd) {
      real = host_.RealOpendir(translated.c_str());
    } else if (!faking && !host_.CloudFdName(dirfd, &cloudName)) {
      // A kernel directory descriptor of the program's (scandirat): the
      // path is opened relative to it, as the C library does.
      real = host_.RealOpendirAt(dirfd, path);
    }
    if (!real) realError = errno;
  }

  auto listing = std::make_unique<DirectoryListing>();
  DirEntryList entries;
  bool haveEntries = false;
  if (!real && !localLike) {
    if (!host_.CheckReadPermission(translated)) return nullptr;
    errno = 0;
    if (host_.Aggregate().readDir(translated.c_str(), &entries, readFlag) == -1) {
      // The back end's reason (ENOENT, ENOTDIR, EACCES...) is the program's.
      if (errno == 0) errno = EINVAL;
      return nullptr;
    }
    haveEntries = true;
    listing->fd = host_.MakePlaceholderFd(translated, path);
    if (listing->fd == -1) return nullptr;
    listing->kind = kListingCloud;
  } else {
    listing->kind = KindOf(fs, translated.empty() ? full : translated, settings);
    // A real stream's own descriptor is what dirfd answers.
    if (!real && listing->kind == kListingPlain) {
      // A real directory that could not be opened keeps its own reason
      // (ENOTDIR, EACCES, ...); only a path that is nothing at all is ENOENT.
      errno = realError != 0 ? realError : ENOENT;
      return nullptr;
    }
    if (!real) {
      listing->fd = host_.MakePlaceholderFd(translated, path);
      if (listing->fd == -1) return nullptr;
    }
  }

  listing->path = translated;
  if (listing->path.empty() || listing->path.back() != '/') listing->path.push_back('/');
  listing->realStream = real;
  const bool readsThrough = listing->ReadsThrough();
  if (!readsThrough) BuildDirectoryListing(host_, real, haveEntries ? &entries : nullptr, *listing);
  errno = 0;

  DIR* dir = Register(std::move(listing));
  if (!dir) {
    if (real) host_.RealClosedir(real);
    return nullptr;
  }
  if (readsThrough) return dir;
  if (real) {
    host_.RealRewinddir(real);
  } else if (haveEntries && settings.filePrefetch && !StartsWith(translated, "/tavo")) {
    host_.PrefetchListing(translated, std::move(entries));
  }
  return dir;
}

DIR* DirectoryStreams::OpenFd(int fd) {
  RoutingSettings settings = host_.Settings();
  auto listing = std::make_unique<DirectoryListing>();
  std::string path;
  DIR* real = nullptr;
  DirEntryList entries;
  bool haveEntries = false;
  int kind = kListingPlain;
  if (fd != kAtFdCwd && fd != -1 && host_.CloudFdName(fd, &path)) {
    haveEntries = host_.Aggregate().readDir(path.c_str(), &entries, 0) == 0;
    if (haveEntries) kind = kListingCloud;
    listing->fd = fd;
  } else {
    real = host_.RealFdopendir(fd);
    if (!real) return nullptr;
    host_.RealRewinddir(real);
    path = host_.ResolveAtPath(fd, "", nullptr);
  }

  if (host_.TwineRootContaining(path)) {
    kind = kListingTwine;
  } else if (kind != kListingCloud) {
    if (path.empty()) {
      if (real) host_.RealClosedir(real);
      errno = ENOTDIR;
      return nullptr;
    }
    kind = KindOf(nullptr, path, settings);
  }
  if (kind == kListingPlain && !real) {
    errno = ENOENT;
    return nullptr;
  }

  listing->kind = kind;
  listing->path = path;
  if (listing->path.back() != '/') listing->path.push_back('/');
  listing->realStream = real;
  const bool readsThrough = listing->ReadsThrough();
  if (!readsThrough) BuildDirectoryListing(host_, real, haveEntries ? &entries : nullptr, *listing);
  DIR* dir = Register(std::move(listing));
  if (!dir) {
    if (real) host_.RealClosedir(real);
    return nullptr;
  }
  CloudLogPrintf(2, "wrap_fdopendir: adding %s with DIRP %p", path.c_str(),
                 static_cast<void*>(dir));
  if (readsThrough) return dir;
  if (real) {
    host_.RealRewinddir(real);
  } else if (haveEntries && settings.filePrefetch && !StartsWith(path, "/tavo")) {
    host_.PrefetchListing(path, std::move(entries));
  }
  return dir;
}
