/*
 * Keeps written bytes aside in a private local file and remembers which file range they belong to.
 * The position Append returns is what DeltaChanges::Add takes as deltaOffset, and Apply later
 * reads the bytes back through ReadAt and lays them over a buffer. Changes are ordered by start
 * offset alone, so a walk over a range can stop at the first change that starts at or after its
 * end, but must look at the earlier ones, since one of them may be long. Overlaps stay in the map
 * until Apply settles them by sequence number.
 */
#include "upload/DeltaFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "common/CloudLog.h"
#include "common/Folders.h"
#include "common/PrivateRange.h"
#include "libc/RealFunctions.h"

std::string RandomHexName() {
  std::random_device device("/dev/urandom");
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> byte(0, 255);
  std::string name;
  char digits[4];
  for (int i = 0; i < 16; ++i) {
    // Bytes 10 and 255 give "a" and "ff"; two digits and the terminating NUL fit the buffer.
    snprintf(digits, sizeof digits, "%x", byte(generator));
    name += digits;
  }
  return name;
}

std::unique_ptr<LocalDeltaFile> LocalDeltaFile::Create() {
  // The folder is the user's own (GetTempFsDir checks its owner), and the
  // file is 0600: it holds the program's data.
  std::string path = GetTempFsDir() + RandomHexName() + ".XXXXXX";
  // mkostemp writes the final name over the X's, so it needs a writable, NUL-terminated copy; path
  // itself keeps the template.
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  // Out of the program's numbers: the file lives as long as the upload,
  // and a program's dup2 onto its number would put the program's file in
  // its place.
  int fd = MoveToPrivateRange(real_mkostemp(name.data(), O_SYNC | O_CLOEXEC));
  CloudLogPrintf(LOG_DEBUG, "Creating delta file for writing: %s. Returned FD:%d errno:%d", name.data(), fd,
                 fd < 0 ? errno : 0);
  if (fd < 0) return nullptr;
  return std::unique_ptr<LocalDeltaFile>(new LocalDeltaFile(fd, name.data()));
}

LocalDeltaFile::~LocalDeltaFile() { Remove(); }

int64_t LocalDeltaFile::Append(const void* buf, uint64_t len) {
  if (fd_ < 0) return -1;
  uint64_t done = 0;
  const char* bytes = static_cast<const char*>(buf);
  while (done < len) {
    ssize_t n = real_pwrite(fd_, bytes + done, len - done, static_cast<off_t>(size_ + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, or the loop could spin without progress.
    if (n <= 0) return -1;
    done += static_cast<uint64_t>(n);
  }
  uint64_t at = size_;
  // Moves on only after the last byte is written: what a failed Append left behind is overwritten
  // by the next one.
  size_ += len;
  return static_cast<int64_t>(at);
}

bool LocalDeltaFile::ReadAt(void* buf, uint64_t len, uint64_t offset) {
  if (fd_ < 0) return false;
  uint64_t done = 0;
  char* bytes = static_cast<char*>(buf);
  while (done < len) {
    ssize_t n = real_pread(fd_, bytes + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the file came before len bytes were read.
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

void LocalDeltaFile::Remove() {
  if (fd_ < 0) return;
  (void)ClosePrivateFd(fd_);
  // Makes a second call do nothing, so the destructor may follow an explicit Remove.
  fd_ = -1;
  (void)real_unlink(path_.c_str());
}

void DeltaChanges::Add(uint64_t offset, uint64_t deltaOffset, uint64_t length) {
  if (length == 0) return;
  changes_.emplace(offset, DeltaChange{offset, nextSequence_++, deltaOffset, length});
}

// Example: a change [100, 200) at deltaOffset 0, trimmed by (120, 30), leaves [100, 120) at 0 and
// [150, 200) at 50. Both pieces keep the old sequence, so they still lose to writes made after the
// original one.
void DeltaChanges::Trim(uint64_t offset, uint64_t len) {
  uint64_t end = offset + len;
  std::vector<DeltaChange> pieces;
  for (auto it = changes_.begin(); it != changes_.end() && it->first < end;) {
    DeltaChange c = it->second;
    if (c.End() <= offset) {
      ++it;
      continue;
    }
    it = changes_.erase(it);
    if (c.offset < offset) pieces.push_back(DeltaChange{c.offset, c.sequence, c.deltaOffset, offset - c.offset});
    if (c.End() > end)
      pieces.push_back(DeltaChange{end, c.sequence, c.deltaOffset + (end - c.offset), c.End() - end});
  }
  // Put back only after the walk, which would otherwise change the map it is stepping through.
  for (const DeltaChange& piece : pieces) changes_.emplace(piece.offset, piece);
}

bool DeltaChanges::Overlaps(uint64_t offset, uint64_t len) const {
  uint64_t end = offset + len;
  for (auto it = changes_.begin(); it != changes_.end() && it->first < end; ++it)
    if (it->second.End() > offset) return true;
  return false;
}

// reach is the end of the gapless run from offset. For [0, 100), changes [0, 40) and [30, 100)
// move it to 40 and then 100; were the second [50, 100), it would start past 40 and prove a gap.
// An empty range counts as covered.
bool DeltaChanges::Covers(uint64_t offset, uint64_t len) const {
  uint64_t end = offset + len;
  uint64_t reach = offset;
  for (auto it = changes_.begin(); it != changes_.end() && it->first < end; ++it) {
    const DeltaChange& c = it->second;
    if (c.End() <= reach) continue;
    if (c.offset > reach) return false;
    reach = c.End();
    if (reach >= end) return true;
  }
  return reach >= end;
}

uint64_t DeltaChanges::End() const {
  uint64_t end = 0;
  // The change with the highest start need not end last: [0, 100) outlasts [10, 20).
  for (const auto& [offset, c] : changes_) end = std::max(end, c.End());
  return end;
}

int64_t DeltaChanges::Apply(void* buf, uint64_t offset, uint64_t len, bool consume, DeltaFile& file) {
  struct Piece {
    uint64_t sequence;
    uint64_t bufferPos;
    uint64_t deltaPos;
    uint64_t length;
  };
  uint64_t end = offset + len;
  std::vector<Piece> pieces;
  uint64_t covered = 0;
  bool beyond = false;
  for (auto it = changes_.begin(); it != changes_.end();) {
    const DeltaChange& c = it->second;
    if (c.offset >= end) {
      beyond = true;
      break;
    }
    if (c.End() <= offset) {
      it = consume ? changes_.erase(it) : std::next(it);
      continue;
    }
    uint64_t from = std::max(c.offset, offset);
    uint64_t to = std::min(c.End(), end);
    // For a buffer of [100, 200) and a change [90, 130) at deltaOffset 0, this gives bufferPos 0,
    // deltaPos 10 and length 30. It must precede the erase, because c refers to the map entry.
    pieces.push_back(Piece{c.sequence, from - offset, c.deltaOffset + (from - c.offset), to - from});
    covered = std::max(covered, to - offset);
    // A change that runs past the end stays whole, even with consume, as its tail is still needed.
    it = consume && c.End() <= end ? changes_.erase(it) : std::next(it);
  }
  // The map yields file order; copying in write order lets the newest bytes land last.
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.sequence < b.sequence; });
  char* bytes = static_cast<char*>(buf);
  for (const Piece& piece : pieces)
    if (!file.ReadAt(bytes + piece.bufferPos, piece.length, piece.deltaPos)) return -1;
  return beyond ? static_cast<int64_t>(len) : static_cast<int64_t>(covered);
}
