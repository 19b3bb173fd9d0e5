#include "interpose/context/directories/DirectoryStreams.h"

#include <errno.h>

#include <cstring>
#include <mutex>

#include "common/CloudLog.h"
#include "libc/PrivateAlloc.h"

namespace {

// telldir values: bit 31 and the top four bits of an offset are cleared,
// so the value stays positive and survives a 32-bit round trip.
constexpr uint64_t kTellMask = 0xfffffff7fffffffULL;
constexpr uint64_t kShortMask = 0x7fffffffULL;
constexpr uint64_t kLongLimit = 0xfffffff80000000ULL;
constexpr uint64_t kNearScanFrom = 50;
constexpr uint64_t kNearScanBack = 5;

uint64_t OffsetOf(const struct dirent64& record) { return static_cast<uint64_t>(record.d_off); }

// The bits of an offset that a seekdir value compares: all 31 of a value
// that may have made a 32-bit round trip, else the telldir bits.
uint64_t SeekMask(uint64_t wanted) {
  return wanted <= kShortMask ? kShortMask : wanted < kLongLimit ? kTellMask : ~0ULL;
}

}  // namespace

DirectoryStreams::~DirectoryStreams() {
  // The program may still hold its pointers; the context lives as long as
  // the process, so this only runs in tests and at the very end.
  for (auto& [dir, listing] : listings_) {
    if (listing->fakeDir) PrivateFree(dir);
  }
}

bool DirectoryStreams::Knows(DIR* dir) {
  std::lock_guard<SpinWord> hold(listingLock_);
  return listings_.count(dir) != 0;
}

bool DirectoryStreams::ReadsThroughLocked(DIR* dir) {
  std::lock_guard<SpinWord> hold(listingLock_);
  auto found = listings_.find(dir);
  return found != listings_.end() && found->second->ReadsThrough();
}

DirectoryListing* DirectoryStreams::GetAndRefreshIfNeeded(DIR* dir) {
  auto found = listings_.find(dir);
  if (found == listings_.end()) {
    errno = ENOENT;
    return nullptr;
  }
  DirectoryListing* listing = found->second.get();
  if (listing->position > 0 && listing->position <= listing->Count() &&
      (OffsetOf(listing->Entry(listing->position - 1)) & kTellMask) != 0)
    return listing;

  auto byPath = pathIndex_.find(listing->path);
  if (byPath == pathIndex_.end()) return listing;
  auto mark = byPath->second.find(dir);
  if (mark == byPath->second.end()) return listing;
  uint64_t now = host_.NowNs();
  if (!mark->second.dirty && now - mark->second.stamp <= kMaxListingAgeNs) return listing;

  CloudLogPrintf(2, "GetAndRefreshDirectoryListingIfNeeded: %s is marked as dirty",
                 listing->path.c_str());
  if (listing->kind != kListingCloud) return listing;

  auto fresh = std::make_unique<DirectoryListing>();
  fresh->path = listing->path;
  fresh->kind = listing->kind;
  fresh->fakeDir = listing->fakeDir;
  fresh->fd = listing->fd;
  fresh->realStream = listing->realStream;
  DirEntryList entries;
  int saved = errno;
  if (host_.Aggregate().readDir(listing->path.c_str(), &entries, 0) == -1) {
    errno = saved;  // a failed refresh keeps the listing the stream reads
    return listing;
  }
  BuildDirectoryListing(host_, nullptr, &entries, *fresh);
  mark->second.dirty = false;
  mark->second.stamp = host_.NowNs();
  // The descriptor passes to the new listing; the old one is dropped
  // without closing it.
  found->second = std::move(fresh);
  CloudLogPrintf(2, "GetAndRefreshDirectoryListingIfNeeded: refreshed %s with %llu associated DIRP",
                 found->second->path.c_str(),
                 static_cast<unsigned long long>(byPath->second.size()));
  errno = saved;
  return found->second.get();
}

struct dirent64* DirectoryStreams::NextEntry(DIR* dir, bool* known) {
  DirectoryListing* listing = GetAndRefreshIfNeeded(dir);
  *known = listing != nullptr;
  if (!listing || listing->position >= listing->Count()) return nullptr;
  return &listing->Entry(listing->position++);
}

struct dirent* DirectoryStreams::Readdir(DIR* dir) {
  // dirent and dirent64 records have one layout.
  return reinterpret_cast<struct dirent*>(Readdir64(dir));
}

// A stream that reads through is the real stream itself; its calls run
// without the listing lock, as the C library's own stream lock serves.
struct dirent64* DirectoryStreams::Readdir64(DIR* dir) {
  if (ReadsThrough(dir)) return host_.RealReaddir(dir);
  std::lock_guard<SpinWord> hold(listingLock_);
  bool known;
  return NextEntry(dir, &known);
}

// readdir_r and readdir64_r: the record is copied only up to the NUL
// after its name, as the C library does.
template <typename Record>
int DirectoryStreams::CopyNext(DIR* dir, Record* record, Record** result) {
  if (ReadsThrough(dir)) {
    int saved = errno;
    errno = 0;
    const struct dirent64* next = host_.RealReaddir(dir);
    int error = errno;
    errno = saved;
    if (!next) {
      if (error == 0) *result = nullptr;
      return error;
    }
    std::memcpy(record, next, RecordBytes(*next));
    *result = record;
    return 0;
  }
  std::lock_guard<SpinWord> hold(listingLock_);
  bool known;
  const struct dirent64* entry = NextEntry(dir, &known);
  if (!known) return ENOENT;
  if (!entry) {
    *result = nullptr;
    return 0;
  }
  // dirent and dirent64 records have one layout.
  std::memcpy(record, entry, RecordBytes(*entry));
  *result = record;
  return 0;
}

int DirectoryStreams::ReaddirR(DIR* dir, struct dirent* record, struct dirent** result) {
  return CopyNext(dir, record, result);
}

int DirectoryStreams::Readdir64R(DIR* dir, struct dirent64* record, struct dirent64** result) {
  return CopyNext(dir, record, result);
}

void DirectoryStreams::Rewinddir(DIR* dir) {
  if (ReadsThrough(dir)) {
    host_.RealRewinddir(dir);
    return;
  }
  std::lock_guard<SpinWord> hold(listingLock_);
  auto found = listings_.find(dir);
  if (found != listings_.end()) found->second->position = 0;
}

long DirectoryStreams::Telldir(DIR* dir) {
  // The real telldir answers the last record's offset, as a listing does.
  if (ReadsThrough(dir)) return static_cast<long>(host_.RealTelldir(dir) & kTellMask);
  std::lock_guard<SpinWord> hold(listingLock_);
  DirectoryListing* listing = GetAndRefreshIfNeeded(dir);
  if (!listing) {
    errno = EINVAL;
    return -1;
  }
  if (listing->position == 0 || listing->position > listing->Count()) return 0;
  return static_cast<long>(OffsetOf(listing->Entry(listing->position - 1)) & kTellMask);
}

void DirectoryStreams::Seekdir(DIR* dir, long value) {
  if (ReadsThrough(dir)) {
    SeekThrough(dir, value);
    return;
  }
  std::lock_guard<SpinWord> hold(listingLock_);
  DirectoryListing* listing = GetAndRefreshIfNeeded(dir);
  if (!listing) return;
  if (value == 0) {
    listing->position = 0;
    return;
  }
  uint64_t wanted = static_cast<uint64_t>(value);
  uint64_t mask = SeekMask(wanted);
  auto matches = [&](uint64_t i) { return (OffsetOf(listing->Entry(i)) & mask) == wanted; };
  const uint64_t count = listing->Count();
  // A program that seeks back a little after telldir finds its entry
  // among the last few before the whole listing is scanned.
  if (listing->position > kNearScanFrom && listing->position < count) {
    for (uint64_t i = listing->position - kNearScanBack; i <= listing->position; ++i) {
      if (matches(i)) {
        listing->position = i + 1;
        return;
      }
    }
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (matches(i)) {
      listing->position = i + 1;
      return;
    }
  }
  errno = EINVAL;
}

// A telldir value lost bits, so the real seekdir cannot take it: the
// stream is read from its start up to the record with that offset, and
// the next read returns the one after it. An unknown value leaves the
// stream where it was, with EINVAL.
void DirectoryStreams::SeekThrough(DIR* dir, long value) {
  if (value == 0) {
    host_.RealRewinddir(dir);
    return;
  }
  uint64_t wanted = static_cast<uint64_t>(value);
  uint64_t mask = SeekMask(wanted);
  long before = host_.RealTelldir(dir);
  int saved = errno;
  host_.RealRewinddir(dir);
  while (const struct dirent64* record = host_.RealReaddir(dir)) {
    if ((OffsetOf(*record) & mask) == wanted) {
      errno = saved;
      return;
    }
  }
  host_.RealSeekdir(dir, before);
  errno = EINVAL;
}

int DirectoryStreams::Dirfd(DIR* dir) {
  std::lock_guard<SpinWord> hold(listingLock_);
  auto found = listings_.find(dir);
  if (found == listings_.end()) {
    errno = EINVAL;
    return -1;
  }
  return found->second->fakeDir ? found->second->fd : host_.RealDirfd(dir);
}

int DirectoryStreams::Closedir(DIR* dir) {
  DIR* real = nullptr;
  {
    std::lock_guard<SpinWord> hold(listingLock_);
    auto found = listings_.find(dir);
    if (found == listings_.end()) return host_.RealClosedir(dir);
    DirectoryListing& listing = *found->second;
    auto byPath = pathIndex_.find(listing.path);
    if (byPath != pathIndex_.end()) {
      byPath->second.erase(dir);
      if (byPath->second.empty()) {
        CloudLogPrintf(2, "closedir: %s pathDirMap is empty - removed", listing.path.c_str());
        pathIndex_.erase(byPath);
      }
    }
    CloudLogPrintf(2, "closedir: deleting cache for %s with DIRP %p and listing %p",
                   listing.path.c_str(), static_cast<void*>(dir), static_cast<void*>(&listing));
    if (listing.fakeDir)
      PrivateFree(dir);
    else
      real = dir;
    // Before the C library frees the stream, which a later opendir may
    // then hand out again at the same address.
    std::atomic<DIR*>& slot = throughSlots_[ThroughSlot(dir)];
    if (slot.load(std::memory_order_relaxed) == dir) slot.store(nullptr, std::memory_order_release);
    if (listing.fd != -1) host_.CloseFd(listing.fd);
    listings_.erase(found);
  }
  return real ? host_.RealClosedir(real) : 0;
}

void DirectoryStreams::ForgetClosedFds(unsigned first, unsigned last) {
  std::lock_guard<SpinWord> hold(listingLock_);
  for (auto& [dir, listing] : listings_) {
    if (listing->fd < 0) continue;
    unsigned fd = static_cast<unsigned>(listing->fd);
    if (fd >= first && fd <= last) listing->fd = -1;
  }
}

void DirectoryStreams::MarkParentListingsDirty(const char* path, bool parent) {
  {
    // Most creations happen with no listing open: then there is nothing to
    // mark, and the path walk below (a metadata lookup per component) is
    // not worth its cost.
    std::lock_guard<SpinWord> hold(listingLock_);
    if (pathIndex_.empty()) return;
  }
  RoutingSettings settings = host_.Settings();
  ClientFS* fs = nullptr;
  std::string text = host_.SelectForOp(path, 1, settings.uriMode, settings.cloud, &fs);
  if (text.empty()) return;
  if (parent) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    size_t slash = text.rfind('/');
    if (slash == std::string::npos) return;
    text.resize(slash);
  }
  if (text.empty() || text.back() != '/') text.push_back('/');
  std::lock_guard<SpinWord> hold(listingLock_);
  auto byPath = pathIndex_.find(text);
  if (byPath == pathIndex_.end()) return;
  CloudLogPrintf(2, "Marking %llu DIR pointers as dirty for parent:%s",
                 static_cast<unsigned long long>(byPath->second.size()), text.c_str());
  for (auto& [dir, mark] : byPath->second) mark.dirty = true;
}
