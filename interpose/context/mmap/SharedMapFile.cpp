#include "interpose/context/mmap/SharedMapFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/Blake3Hash.h"
#include "common/PrivateRange.h"
#include "common/rangemap/AtomicMmap.h"
#include "interpose/context/ContextSettings.h"
#include "libc/RealFunctions.h"
#include "locks/LockFiles.h"

namespace tavo {

namespace {

constexpr uint32_t kVersion = 1;
constexpr uint64_t kHeaderBytes = 16;  // version, chunk size, 8 bytes spare
// Record-lock bytes of the companion, far past its contents: one that
// serialises growing the files, and one per chunk for its fetch.
constexpr off_t kGrowLockByte = off_t{1} << 40;
constexpr off_t kChunkLockBase = off_t{1} << 41;
constexpr int kAttachAttempts = 4;

struct Header {
  uint32_t version;
  uint32_t chunkBytes;
  uint64_t spare;
};
static_assert(sizeof(Header) == kHeaderBytes);

// An open-file-description lock: threads of one process that share the
// descriptor are not told apart (Claim tells them apart for the chunks).
bool LockBytes(int fd, off_t start, off_t length, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  while (real_fcntl(fd, F_OFD_SETLKW, reinterpret_cast<long>(&lock)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

int OpenOwned(const std::string& name, int flags) {
  int fd = OpenPrivateFile(name, flags);
  if (fd < 0) return -1;
  // Out of the program's usual range, and never inherited by exec.
  return MoveToPrivateRange(fd);
}

bool FlockRetrying(int fd, int operation) {
  while (real_flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

uint64_t FileSize(int fd) {
  struct stat st;
  return real_fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool GrowTo(int fd, uint64_t size) {
  return FileSize(fd) >= size || real_ftruncate(fd, static_cast<off_t>(size)) == 0;
}

uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

std::string MapFileFolder() {
  std::string shm = PrivateFolderOr("/dev/shm/", "tavo-mm");
  return shm.empty() ? ResolveLockFolder("") : shm;
}

std::unique_ptr<SharedMapFile> SharedMapFile::Attach(const std::string& folder,
                                                     const std::string& name, uint64_t extent) {
  if (folder.empty()) {
    errno = EACCES;
    return nullptr;
  }
  std::unique_ptr<SharedMapFile> file(new SharedMapFile);
  for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
    if (!file->Open(folder, name)) {
      if (errno == EAGAIN) continue;  // removed under us: make it again
      return nullptr;
    }
    if (file->Grow(extent)) return file;
    file->CloseAll();
    return nullptr;
  }
  errno = EAGAIN;
  return nullptr;
}

bool SharedMapFile::Open(const std::string& folder, const std::string& name) {
  char hex[33];
  Blake3HexDigest(Blake3Hash16(name), hex);
  pagesName_ = folder + "tavo_mm_" + hex;
  bitsName_ = folder + "tavo_mb_" + hex;
  pages_ = OpenOwned(pagesName_, O_CREAT);
  bits_ = pages_ < 0 ? -1 : OpenOwned(bitsName_, O_CREAT);
  if (bits_ < 0) {
    CloseAll();
    return false;
  }
  if (real_flock(pages_, LOCK_EX | LOCK_NB) == 0) {
    // Nobody else maps the file: start from empty files, whatever an
    // earlier (perhaps killed) holder left in them.
    Header header{kVersion, static_cast<uint32_t>(kMmapChunkBytes), 0};
    bool emptied = LockFileStillNamed(pages_, pagesName_) &&
                   real_ftruncate(pages_, 0) == 0 && real_ftruncate(bits_, 0) == 0 &&
                   real_pwrite(bits_, &header, sizeof header, 0) == sizeof header;
    if (!emptied || !FlockRetrying(pages_, LOCK_SH)) {
      CloseAll();
      errno = EAGAIN;
      return false;
    }
  } else if (!FlockRetrying(pages_, LOCK_SH)) {
    CloseAll();
    return false;
  }
  // The last holder may have removed the names between our open and lock.
  if (!LockFileStillNamed(pages_, pagesName_) || !LockFileStillNamed(bits_, bitsName_)) {
    CloseAll();
    errno = EAGAIN;
    return false;
  }
  Header header{};
  if (real_pread(bits_, &header, sizeof header, 0) != sizeof header || header.version != kVersion ||
      header.chunkBytes != kMmapChunkBytes) {
    CloseAll();
    errno = EOPNOTSUPP;
    return false;
  }
  return true;
}

// Both files only ever grow, under one lock: two processes growing at once
// must not shrink each other's view.
bool SharedMapFile::Grow(uint64_t extent) {
  chunks_ = RoundUp(extent, kMmapChunkBytes) / kMmapChunkBytes;
  mappedBytes_ = kHeaderBytes + RoundUp(chunks_, 64) / 8;
  if (!LockBytes(bits_, kGrowLockByte, 1, F_WRLCK)) return false;
  bool grown = GrowTo(pages_, RoundUp(extent, kMmapChunkBytes)) && GrowTo(bits_, mappedBytes_);
  (void)LockBytes(bits_, kGrowLockByte, 1, F_UNLCK);  // closing the file would release it too
  if (!grown) return false;
  void* at = real_mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, bits_, 0);
  if (at == MAP_FAILED) return false;
  words_ = reinterpret_cast<uint64_t*>(static_cast<char*>(at) + kHeaderBytes);
  // The view the fetches write through, made once: mapping a window for
  // each fetch, with its pages made at once, and unmapping it afterwards
  // takes the address space's lock for writing twice per fetch (the
  // program's own faults and protection changes wait behind it) and makes
  // the pages one after another; in one standing view the fetches of
  // windows side by side make their pages at the same time. Without one
  // (no address space left) each fetch maps its own window.
  const size_t viewBytes = RoundUp(extent, kMmapChunkBytes);
  void* view = real_mmap(nullptr, viewBytes, PROT_READ | PROT_WRITE, MAP_SHARED, pages_, 0);
  if (view != MAP_FAILED) {
    fetchView_ = static_cast<char*>(view);
    fetchViewBytes_ = viewBytes;
  }
  return true;
}

bool SharedMapFile::Loaded(uint64_t chunk) const {
  return (__atomic_load_n(&words_[chunk / 64], __ATOMIC_ACQUIRE) >> (chunk % 64)) & 1;
}

bool SharedMapFile::Claim(uint64_t first, uint64_t end) {
  {
    std::unique_lock<std::mutex> hold(claimMutex_);
    auto overlaps = [&] {
      for (const auto& [a, b] : claims_) {
        if (a < end && first < b) return true;
      }
      return false;
    };
    claimReleased_.wait(hold, [&] { return !overlaps(); });
    claims_.emplace_back(first, end);
  }
  if (LockBytes(bits_, kChunkLockBase + static_cast<off_t>(first), static_cast<off_t>(end - first), F_WRLCK)) {
    return true;
  }
  Release(first, end);
  return false;
}

void SharedMapFile::Release(uint64_t first, uint64_t end) {
  // Closing the file releases it too.
  (void)LockBytes(bits_, kChunkLockBase + static_cast<off_t>(first), static_cast<off_t>(end - first), F_UNLCK);
  std::lock_guard<std::mutex> hold(claimMutex_);
  auto found = std::find(claims_.begin(), claims_.end(), std::make_pair(first, end));
  if (found != claims_.end()) claims_.erase(found);
  claimReleased_.notify_all();
}

bool SharedMapFile::NextRun(uint64_t* first, uint64_t end, uint64_t* stop) const {
  while (*first < end && Loaded(*first)) ++*first;
  if (*first >= end) return false;
  *stop = *first + 1;
  while (*stop < end && !Loaded(*stop)) ++*stop;
  return true;
}

bool SharedMapFile::FetchClaimed(uint64_t first, uint64_t end, const Fetch& fetch) {
  for (uint64_t k = first, stop = 0; NextRun(&k, end, &stop); k = stop) {
    // Read straight into the page file, its pages made at once; past the
    // end of the object it keeps its zeros.
    const off_t at = static_cast<off_t>(k * kMmapChunkBytes);
    const size_t bytes = (stop - k) * kMmapChunkBytes;
    bool ok;
    if (fetchView_ && static_cast<size_t>(at) + bytes <= fetchViewBytes_) {
      char* window = fetchView_ + at;
      ok = fetch(window, bytes, k * kMmapChunkBytes) >= 0;
      // The pages stay in the page file; this view lets go of them, so
      // that they count once in the process's memory, in the mappings
      // that show them. First it takes back its accesses: the fetch's
      // writes are no use of the pages, and letting go of pages it
      // touched marks them used again, which moves every page to the
      // kernel's active list (unmapping a 1 GiB map afterwards took
      // 0.27 s against 0.22 s).
      (void)real_madvise(window, bytes, MADV_COLD);
      (void)real_madvise(window, bytes, MADV_DONTNEED);
    } else {
      void* window =
          real_mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, pages_, at);
      ok = window != MAP_FAILED && fetch(window, bytes, k * kMmapChunkBytes) >= 0;
      if (window != MAP_FAILED) real_munmap(window, bytes);
    }
    if (!ok) {
      // What a failed fetch left there must not show under a later,
      // shorter one.
      (void)real_fallocate(pages_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at,
                           static_cast<off_t>(bytes));
      return false;
    }
    for (uint64_t j = k; j < stop; ++j) {
      __atomic_fetch_or(&words_[j / 64], uint64_t{1} << (j % 64), __ATOMIC_RELEASE);
    }
  }
  return true;
}

bool SharedMapFile::EnsureLoaded(uint64_t offset, uint64_t length, const Fetch& fetch) {
  if (length == 0) return true;
  const uint64_t first = offset / kMmapChunkBytes;
  const uint64_t end = std::min((offset + length - 1) / kMmapChunkBytes + 1, chunks_);
  for (uint64_t k = first, stop = 0; NextRun(&k, end, &stop); k = stop) {
    if (!Claim(k, stop)) return false;
    // Another thread or process may have loaded some of them meanwhile.
    bool ok = FetchClaimed(k, stop, fetch);
    Release(k, stop);
    if (!ok) return false;
  }
  return true;
}

// Under the chunk's claim: a fetch of the same chunk by another thread or
// process either ends before (and the bytes go over it) or reads the file
// after the write.
void SharedMapFile::UpdateLoaded(const void* data, size_t count, uint64_t offset) {
  const char* bytes = static_cast<const char*>(data);
  uint64_t end = offset + count;
  for (uint64_t at = offset; at < end;) {
    uint64_t k = at / kMmapChunkBytes;
    uint64_t stop = std::min(end, (k + 1) * kMmapChunkBytes);
    if (k >= chunks_) break;
    if (Claim(k, k + 1)) {
      if (Loaded(k)) {
        // A failed copy leaves the mapping with the older bytes, as a
        // racing write would.
        (void)!real_pwrite(pages_, bytes + (at - offset), stop - at, static_cast<off_t>(at));
      }
      Release(k, k + 1);
    }
    at = stop;
  }
}

void SharedMapFile::TruncateLoaded(uint64_t length) {
  uint64_t chunkEnd = (length + kMmapChunkBytes - 1) / kMmapChunkBytes * kMmapChunkBytes;
  uint64_t size = FileSize(pages_);
  if (length < chunkEnd && chunkEnd <= size) {
    // The rest of the last chunk reads as zeros, as past a file's end.
    (void)real_fallocate(pages_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                         static_cast<off_t>(length), static_cast<off_t>(chunkEnd - length));
  }
  if (chunkEnd < size) {
    (void)real_fallocate(pages_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                         static_cast<off_t>(chunkEnd), static_cast<off_t>(size - chunkEnd));
  }
}

bool SharedMapFile::ReopenInChild() {
  int pages = OpenOwned(pagesName_, 0);
  int bits = pages < 0 ? -1 : OpenOwned(bitsName_, 0);
  bool same = bits >= 0 && LockFileStillNamed(pages_, pagesName_) &&
              LockFileStillNamed(bits_, bitsName_) && FlockRetrying(pages, LOCK_SH);
  if (!same) {
    if (pages >= 0) ClosePrivateFd(pages);
    if (bits >= 0) ClosePrivateFd(bits);
    return false;
  }
  // The numbers stay; the inherited descriptions go, with the parent's
  // lock still on them in the parent. No thread of the child holds a claim.
  {
    std::lock_guard<std::mutex> hold(claimMutex_);
    claims_.clear();
  }
  (void)real_dup3(pages, pages_, O_CLOEXEC);
  (void)real_dup3(bits, bits_, O_CLOEXEC);
  ClosePrivateFd(pages);
  ClosePrivateFd(bits);
  return true;
}

void SharedMapFile::CloseAll() {
  if (words_) real_munmap(reinterpret_cast<char*>(words_) - kHeaderBytes, mappedBytes_);
  words_ = nullptr;
  if (fetchView_) real_munmap(fetchView_, fetchViewBytes_);
  fetchView_ = nullptr;
  fetchViewBytes_ = 0;
  if (pages_ >= 0) ClosePrivateFd(pages_);
  if (bits_ >= 0) ClosePrivateFd(bits_);
  pages_ = bits_ = -1;
}

void SharedMapFile::RemoveIfLast() {
  if (pages_ >= 0 && real_flock(pages_, LOCK_EX | LOCK_NB) == 0) {
    // The last holder: nobody else maps the file.
    if (LockFileStillNamed(pages_, pagesName_)) real_unlink(pagesName_.c_str());
    if (LockFileStillNamed(bits_, bitsName_)) real_unlink(bitsName_.c_str());
  }
}

SharedMapFile::~SharedMapFile() {
  RemoveIfLast();
  CloseAll();
}

}  // namespace tavo
