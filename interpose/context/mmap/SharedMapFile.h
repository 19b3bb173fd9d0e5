// The page store through which the shared mappings of one cloud file share
// their pages, across the processes of one user: a sparse page file
// "tavo_mm_<hex>" holding the file's bytes at the object's offsets, and its
// companion "tavo_mb_<hex>" (a version, the chunk size, then one loaded bit
// per chunk counted from offset 0). <hex> is the BLAKE3-16 digest of the
// handle's name. Each shared mapping reserves its range as a MAP_SHARED
// view of the page file, so every process sees the same pages; a chunk is
// fetched from the cloud once per machine, and each process then only
// sets its own protection.
//
// Every attached object holds LOCK_SH on the page file. One that finds no
// other holder empties both files first (what a killed process left is
// never trusted); the last to detach removes them, as lock files are
// removed. Files are opened O_NOFOLLOW | O_CLOEXEC, 0600, and must be
// regular files of this user. One object per mapping; its loads may run
// on any thread, at once for chunks apart (a chunk's loads serialise).
// Not for signal handlers.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavo {

class SharedMapFile {
 public:
  // Reads up to `count` bytes of the cloud file at `offset` into `buffer`:
  // bytes read (short only at the end of the file) or -1.
  using Fetch = std::function<ssize_t(void* buffer, size_t count, uint64_t offset)>;

  // The pair for the file named `name`, in `folder` (ending in "/"),
  // covering at least [0, extent) of the file. Null with errno on failure.
  static std::unique_ptr<SharedMapFile> Attach(const std::string& folder, const std::string& name,
                                               uint64_t extent);
  // Detaches; the last holder removes both files.
  ~SharedMapFile();
  SharedMapFile(const SharedMapFile&) = delete;
  SharedMapFile& operator=(const SharedMapFile&) = delete;

  // The page file's descriptor, to map from.
  [[nodiscard]] int pageFd() const { return pages_; }
  // Makes bytes [offset, offset + length) of the file present in the page
  // file: each run of chunks that nobody has loaded yet is fetched with
  // one call. False when a fetch failed (its chunks stay unloaded).
  [[nodiscard]] bool EnsureLoaded(uint64_t offset, uint64_t length, const Fetch& fetch);
  // Bytes the program wrote to the file itself, [offset, offset + count):
  // copied into the chunks already loaded, so mappings see them.
  void UpdateLoaded(const void* data, size_t count, uint64_t offset);
  // The program truncated the file to `length`: what lies past it reads
  // as zeros again (the page file keeps its size, others map it).
  void TruncateLoaded(uint64_t length);
  // At exit: removes both names when no other process holds them; the
  // object stays usable for loads that still come.
  void RemoveIfLast();
  // In a fork child: descriptors of its own on the same two files, so that
  // its lock and its loads are its own. False when the files are gone.
  bool ReopenInChild();

 private:
  SharedMapFile() = default;
  bool Open(const std::string& folder, const std::string& name);
  bool Grow(uint64_t extent);
  [[nodiscard]] bool Loaded(uint64_t chunk) const;
  // Moves first to the next chunk before end that nobody has loaded and
  // sets stop past its run of such chunks; false when there is none.
  [[nodiscard]] bool NextRun(uint64_t* first, uint64_t end, uint64_t* stop) const;
  // Chunks [first, end) for this thread alone: first against the other
  // threads of this process (the record locks are per open file, so they
  // do not tell its threads apart), then against other processes.
  [[nodiscard]] bool Claim(uint64_t first, uint64_t end);
  void Release(uint64_t first, uint64_t end);
  // Fetches the unloaded chunks of the claimed [first, end).
  [[nodiscard]] bool FetchClaimed(uint64_t first, uint64_t end, const Fetch& fetch);
  void CloseAll();

  std::string pagesName_;
  std::string bitsName_;
  int pages_ = -1;
  int bits_ = -1;
  uint64_t* words_ = nullptr;  // the companion's bit words, mapped shared
  uint64_t chunks_ = 0;        // bits mapped at words_
  size_t mappedBytes_ = 0;
  char* fetchView_ = nullptr;  // the page file's [0, fetchViewBytes_), shared writable
  size_t fetchViewBytes_ = 0;
  std::mutex claimMutex_;
  std::condition_variable claimReleased_;
  std::vector<std::pair<uint64_t, uint64_t>> claims_;  // chunk ranges this process's threads hold
};

// The folder for map files: a private folder on /dev/shm, else the lock
// folder; empty when neither can be made.
[[nodiscard]] std::string MapFileFolder();

}  // namespace tavo
