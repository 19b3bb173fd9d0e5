// Whole-file copies between two paths (and the handles open on them): the
// back end's own copy where it has one, else the destination file's copy
// from the source file, else, where allowed, reading and writing through a
// buffer. A copy that does not complete removes the destination it
// created. No lock of its own; the files take theirs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/GlobalOptions.h"
#include "common/LogMessage.h"
#include "interpose/context/AlternateFS.h"

namespace {

constexpr int64_t kStreamBuffer = 16384;

bool IsWholeLength(int64_t length) { return length == -1 || length == -2; }

// The offset a copy starts at: the given one, or for -1 the handle's
// position (-1 when there is no handle: the file is opened at 0).
int64_t StartOffset(HandleClientFile* handle, int64_t offset) {
  if (offset != -1 || !handle) return offset;
  return handle->lseek(0, SEEK_CUR);
}

// The cloud file behind a handle of ours, or null for any other handle.
ClientFile* FakingFile(HandleClientFile* handle) {
  auto* faking = dynamic_cast<PossFakingHandleClientFile*>(handle);
  return faking && faking->isFaking() ? faking->wrapped() : nullptr;
}

// The files that one copy opened, closed on every way out; errno is kept.
struct OpenedFiles {
  std::unique_ptr<ClientFile> from;
  std::unique_ptr<ClientFile> to;
  ~OpenedFiles() { CloseAll(); }
  void CloseAll() {
    int saved = errno;
    if (from) from->close();
    if (to) to->close();
    from.reset();
    to.reset();
    errno = saved;
  }
};

}  // namespace

int64_t AlternateFS::CopyWholeFile(const std::string& from, const std::string& to,
                                   bool allowFallback, HandleClientFile* fromHandle,
                                   HandleClientFile* toHandle, int64_t length, int64_t fromOffset,
                                   int64_t toOffset) {
  struct stat st;
  // errno stays the stat's: the caller learns why the source is unusable.
  if (aggregate_.stat(from.c_str(), &st, false, nullptr) != 0) return -1;
  int64_t fromStart = StartOffset(fromHandle, fromOffset);
  int64_t toStart = StartOffset(toHandle, toOffset);
  bool whole = (fromStart == -1 || fromStart == 0) && (toStart == -1 || toStart == 0) &&
               (IsWholeLength(length) || length == st.st_size);
  if (whole) {
    ClientFile* fromFile = FakingFile(fromHandle);
    ClientFile* toFile = FakingFile(toHandle);
    // Two cloud handles, or two paths with nothing open on them: the back
    // end copies the object itself.
    bool pathsOnly = !fromHandle && !toHandle;
    if ((fromFile && toFile) || pathsOnly) {
      int rc = aggregate_.copyFile(from, to, length);
      if (rc == 0) {
        // The destination holds the copy already (nothing to upload at its
        // close); the source reads as if it had been read to its end.
        if (toFile) toFile->copiedTo(st.st_size);
        if (fromFile) fromFile->copiedFrom(st.st_size);
        return st.st_size;
      }
      int err = errno;
      const LogOptions& log = CurrentLogOptions();
      if (DebugLevelAtLeast(log, 5)) {
        LogMessage(log, 5).Printf(
            "Failed remote copy, falling back to download/upload copy: err: %d", rc);
      }
      errno = err;
      if (err == EXDEV && !allowFallback) return -1;
    }
  }
  if (!allowFallback) {
    errno = EOPNOTSUPP;
    return -1;
  }

  OpenedFiles opened;
  ClientFile* source = fromHandle;
  ClientFile* destination = toHandle;
  if (!source) {
    opened.from = aggregate_.open(from.c_str(), O_RDONLY, 0);
    if (!opened.from) return -1;
    source = opened.from.get();
  }
  if (!destination) {
    opened.to = aggregate_.open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, st.st_mode & ~S_IFMT);
    if (!opened.to) return -1;
    destination = opened.to.get();
  }
  int64_t copied = -1;
  if (aggregate_.sameFileSystem(from, to)) {
    // The files' own copy compares the innermost files, not our wrappers.
    ClientFile* innerSource = fromHandle ? UnderlyingFile(fromHandle) : source;
    ClientFile* innerDestination = toHandle ? UnderlyingFile(toHandle) : destination;
    copied = innerDestination->copyFrom(innerSource, length, fromOffset, toOffset);
  }
  if (copied == -1) copied = CopyByStreaming(source, destination, length, fromOffset, toOffset);
  if (copied != -1 && (IsWholeLength(length) || copied == length)) return copied;

  if (copied != -1) errno = EIO;  // a short copy
  int err = errno;
  bool created = opened.to != nullptr;
  opened.CloseAll();
  if (created && err != EEXIST) (void)aggregate_.remove(to.c_str());
  errno = err;
  return -1;
}

int64_t AlternateFS::CopyByStreaming(ClientFile* fromFile, ClientFile* toFile, int64_t length,
                                     int64_t fromOffset, int64_t toOffset) {
  if (fromOffset != -1 && fromFile->lseek(fromOffset, SEEK_SET) < 0) return -1;
  if (toOffset != -1 && toFile->lseek(toOffset, SEEK_SET) < 0) return -1;
  if (length == 0) return 0;
  bool toEnd = IsWholeLength(length);
  int64_t bufferSize = toEnd ? kStreamBuffer : std::min(length, kStreamBuffer);
  std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(bufferSize)]);
  int64_t written = 0;
  while (toEnd || written < length) {
    int64_t want = toEnd ? bufferSize : std::min(bufferSize, length - written);
    ssize_t got = fromFile->read(buffer.get(), static_cast<size_t>(want));
    if (got < 0) {
      errno = EIO;
      return -1;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = toFile->write(buffer.get() + done, static_cast<size_t>(got - done));
      // A destination that takes nothing would keep this loop going for
      // ever: it fails the copy like a write error.
      if (put <= 0) {
        errno = EIO;
        return -1;
      }
      done += put;
      written += put;
    }
  }
  return written;
}

int AlternateFS::CopyPath(const std::string& from, const std::string& to, bool direct) {
  if (direct) return aggregate_.copyFile(from, to, -2);
  ClientFS* fs = nullptr;
  std::string resolvedFrom =
      SelectClientFSForOp(from.c_str(), kSelNoFollow, settings_->uriMode, settings_->cloud != 0, &fs);
  std::string resolvedTo =
      SelectClientFSForOp(to.c_str(), kSelNoFollow, settings_->uriMode, settings_->cloud != 0, &fs);
  if (resolvedFrom.empty() || resolvedTo.empty()) {
    errno = ENOENT;
    return -1;
  }
  return aggregate_.copyFile(resolvedFrom, resolvedTo, -2);
}

int AlternateFS::SwapPaths(const std::string& a, const std::string& b) {
  const std::string aside = b + ".swap";
  auto move = [this](const std::string& from, const std::string& to) {
    return Rename(kAtFdCwd, from.c_str(), kAtFdCwd, to.c_str(), 0);
  };
  // Each failed step undoes the ones before it; errno stays the failure's.
  auto undo = [&move](const std::string& from, const std::string& to) {
    int saved = errno;
    (void)move(from, to);
    errno = saved;
  };
  if (int rc = move(b, aside); rc != 0) return rc;
  if (int rc = move(a, b); rc != 0) {
    undo(aside, b);
    return rc;
  }
  if (int rc = move(aside, a); rc != 0) {
    undo(b, a);
    undo(aside, b);
    return rc;
  }
  return 0;
}
