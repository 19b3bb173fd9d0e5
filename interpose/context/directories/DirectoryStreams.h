// DirectoryStreams: every directory stream the program opens while
// interception is on, keyed by the DIR pointer it holds. A plain local
// directory's calls go to its real stream (telldir values aside, which are
// cut as for every stream); a local directory that shows names of ours is
// read once through the real stream into a listing; a cloud directory,
// the virtual root and the directories above it get a 4-byte placeholder
// block (private allocator) as their DIR pointer and a listing built from
// the back end. Cloud listings are read again when a change marked them
// dirty or after six seconds, but only while the stream's telldir value
// is 0, so a program's position never moves under it.
// Results follow the C library calls; errno is set on failure only.
// listingLock_ guards listings_, pathIndex_ and every listing; it is held
// for each read call from start to end, including a refresh's directory
// read, but not for a real stream's calls. The host's descriptor calls run
// without it (closedir's close aside). A stream that reads through is
// recognised without the lock by its slot in throughSlots_, which holds
// it from its registration to its closedir. Safe on any thread.
#pragma once

#include <dirent.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "interpose/context/SpinWord.h"
#include "interpose/context/directories/DirectoryHost.h"
#include "interpose/context/directories/DirectoryListing.h"

class DirectoryStreams {
 public:
  static constexpr uint64_t kMaxListingAgeNs = 5999999999ULL;

  explicit DirectoryStreams(DirectoryHost& host) : host_(host) {}
  ~DirectoryStreams();
  DirectoryStreams(const DirectoryStreams&) = delete;
  DirectoryStreams& operator=(const DirectoryStreams&) = delete;
  // In a forked child: a thread that held the listing lock at fork is gone
  // (the streams themselves stay usable in the child).
  void ResetLockInChild() { listingLock_.unlock(); }

  // opendir, scandir and scandirat (dirfd -1 or AT_FDCWD for a plain
  // path). cloudPath: translation classified the path as cloud, which rules
  // out the real opendir. readFlag goes to the back end's directory read.
  // A successful open leaves errno 0.
  [[nodiscard]] DIR* Open(int dirfd, const char* path, bool cloudPath, uint8_t readFlag);
  [[nodiscard]] DIR* OpenFd(int fd);

  // Records stay valid until the listing is rebuilt or closed. An unknown
  // pointer gives null with ENOENT.
  [[nodiscard]] struct dirent* Readdir(DIR* dir);
  [[nodiscard]] struct dirent64* Readdir64(DIR* dir);
  // Copy the record up to the NUL after its name; 0, or ENOENT (returned,
  // as readdir_r returns its error) for an unknown pointer.
  [[nodiscard]] int ReaddirR(DIR* dir, struct dirent* entry, struct dirent** result);
  [[nodiscard]] int Readdir64R(DIR* dir, struct dirent64* entry, struct dirent64** result);
  void Rewinddir(DIR* dir);
  void Seekdir(DIR* dir, long value);
  [[nodiscard]] long Telldir(DIR* dir);
  [[nodiscard]] int Dirfd(DIR* dir);
  // An unknown pointer goes to the real closedir.
  int Closedir(DIR* dir);

  // After a change in a directory (parent: in the parent of `path`):
  // every stream on it reads it again at its next read at position 0.
  void MarkParentListingsDirty(const char* path, bool parent);

  // The program closed these descriptors behind our back (close_range,
  // closefrom): listings forget them, so closedir cannot close a number
  // that a later open reused.
  void ForgetClosedFds(unsigned first, unsigned last);

  // Whether the pointer is one of ours (for tests and the interposers).
  [[nodiscard]] bool Knows(DIR* dir);
  // True only for a known stream whose calls go to its real stream, and
  // for nearly every such stream, by one load and no lock (see
  // throughSlots_); false says nothing. The interposers then call the C
  // library themselves.
  [[nodiscard]] bool ReadsThroughAtOnce(DIR* dir) const {
    return dir && throughSlots_[ThroughSlot(dir)].load(std::memory_order_acquire) == dir;
  }

 private:
  struct StreamMark {
    bool dirty = false;
    uint64_t stamp = 0;
  };

  // The slots of streams that read through, one per pointer hash: a slot
  // takes the first such stream that hashes to it and is emptied at that
  // stream's closedir (under listingLock_), so a slot that holds dir means
  // that dir reads through. A stream that found its slot taken is found
  // in listings_.
  static constexpr int kThroughSlotBits = 6;
  [[nodiscard]] static size_t ThroughSlot(DIR* dir) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(dir) * 0x9e3779b97f4a7c15ULL) >>
                               (64 - kThroughSlotBits));
  }
  // Whether dir is a known stream whose calls go to its real stream.
  [[nodiscard]] bool ReadsThrough(DIR* dir) {
    return ReadsThroughAtOnce(dir) || ReadsThroughLocked(dir);
  }
  [[nodiscard]] bool ReadsThroughLocked(DIR* dir);
  [[nodiscard]] int KindOf(ClientFS* fs, const std::string& path, const RoutingSettings& s);
  [[nodiscard]] DIR* Register(std::unique_ptr<DirectoryListing> listing);
  void SeekThrough(DIR* dir, long value);
  // With listingLock_ held.
  [[nodiscard]] DirectoryListing* GetAndRefreshIfNeeded(DIR* dir);
  [[nodiscard]] struct dirent64* NextEntry(DIR* dir, bool* known);
  template <typename Record>
  [[nodiscard]] int CopyNext(DIR* dir, Record* record, Record** result);

  DirectoryHost& host_;
  SpinWord listingLock_;
  std::map<DIR*, std::unique_ptr<DirectoryListing>> listings_;
  std::map<std::string, std::map<DIR*, StreamMark>> pathIndex_;
  std::atomic<DIR*> throughSlots_[size_t{1} << kThroughSlotBits] = {};
};
