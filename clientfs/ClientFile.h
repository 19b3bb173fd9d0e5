// ClientFile: one open file of any back end. ClientFS::open and creat hand
// the caller a new ClientFile; the caller owns it (normally by wrapping it
// in a handle, see HandleClientFile.h) and closes it before destroying it.
// Every operation reports failure as the C library would: -1 (or false)
// with errno set; none throws for an I/O failure, and a successful call
// leaves the caller's errno as it found it. A file may be called from
// several threads; the default positional calls serialise on
// ClientFileMutex, plain read, write and lseek lock nothing here and each
// subclass states its own locking.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The pwrite offset that means "at the current end of the file", used for
// O_APPEND by the shared handles and understood by the cloud write files.
inline constexpr int64_t kAppendOffset = INT64_MIN;

// The status flags F_SETFL may change; the others of an open file stay as
// they were opened. Stores the change into a handle's flag word.
inline constexpr int kChangeableStatusFlags = O_APPEND | O_NONBLOCK | O_ASYNC | O_DIRECT | O_NOATIME;
inline void ApplyStatusFlags(std::atomic<int>& word, int flags) {
  int old = word.load();
  while (!word.compare_exchange_weak(
      old, (old & ~kChangeableStatusFlags) | (flags & kChangeableStatusFlags))) {
  }
}

// Bits above the O_ flags that handles add to openFlags.
inline constexpr int kOpenMarkUngetc = 0x10000000;   // a stream wrapper is present
inline constexpr int kOpenMarkTracked = 0x40000000;  // path tracked for diagnostics

// State bits of NamedClientFile::stateFlags.
enum ClientFileState : int {
  kStateForked = 0x01,        // a child was forked while the file was open
  kStateForeign = 0x02,       // belongs to another process: neither share nor close it
  kStateOwn = 0x04,           // confirmed to belong to this process
  kStateUnlinked = 0x08,      // the path was removed while the file was open
  kStateInitial = 0x10,       // ownership not asked yet
  kStateTracked = 0x20,       // the path is tracked for diagnostics
};

class ClientFile {
 public:
  ClientFile() = default;
  ClientFile(const ClientFile&) = delete;
  ClientFile& operator=(const ClientFile&) = delete;
  virtual ~ClientFile() = default;

  // Bytes read (0 at end of file) or -1.
  [[nodiscard]] virtual ssize_t read(void* buffer, size_t count) = 0;
  // Bytes written (a count below `count` is a short write) or -1.
  [[nodiscard]] virtual ssize_t write(const void* buffer, size_t count) = 0;
  // New offset or -1; lseek(0, SEEK_CUR) reports the position.
  [[nodiscard]] virtual int64_t lseek(int64_t offset, int whence) = 0;
  virtual int close() = 0;
  // Pushes buffered data out; called on every open file before exec.
  virtual int flush() = 0;

  // Deferred reads: deferRead files a range and answers a positive ticket
  // (0: not supported, -1: closed or refused); completeDeferredRead reads
  // the range filed under the ticket into `buffer`, once.
  [[nodiscard]] virtual int deferRead(int64_t offset, int64_t length) = 0;
  [[nodiscard]] virtual ssize_t completeDeferredRead(int ticket, void* buffer) = 0;
  // 1 available, 0 not supported, -1 closed or refused.
  [[nodiscard]] virtual int deferredReadState() = 0;

  // The O_ flags of the open plus the mark bits handles add; default 0.
  [[nodiscard]] virtual int openFlags() { return 0; }
  // Whether a new open of the same path with `flags` may share this file.
  [[nodiscard]] virtual bool canShareFor(int flags) { return false; }
  // Current size in bytes without moving the position, or -1.
  [[nodiscard]] virtual int64_t size() = 0;
  // Lets the file correct a stat record already filled for it (size,
  // times it knows better). Returns 0.
  virtual int adjustStat(struct stat* st) { return 0; }
  // Copies `count` bytes of `source` (from `sourceOffset`, or its position
  // when -1) into this file, which must be at `expectedPosition` unless that
  // is -1. Bytes copied or -1; default EOPNOTSUPP.
  [[nodiscard]] virtual int64_t copyFrom(ClientFile* source, int64_t count, int64_t sourceOffset,
                                         int64_t expectedPosition);

  // Positional transfer; the position is left where it was. The default
  // saves the position, seeks, transfers and seeks back under
  // ClientFileMutex; a failed seek back fails the call even when the data
  // moved. pwrite at kAppendOffset writes at the end of the file.
  [[nodiscard]] virtual ssize_t pread(void* buffer, size_t count, int64_t offset);
  [[nodiscard]] virtual ssize_t pwrite(const void* buffer, size_t count, int64_t offset);
  // pread that fetches from the cloud no more than the range asked for:
  // no read-ahead and no whole download chunk around it (a memory map's
  // loads, which do their own read-ahead). Default: pread.
  [[nodiscard]] virtual ssize_t preadExact(void* buffer, size_t count, int64_t offset) {
    return pread(buffer, count, offset);
  }
  // Bytes moved by successful reads and writes.
  [[nodiscard]] virtual int64_t transferred() { return static_cast<int64_t>(transferred_.load()); }
  // True on success; default EINVAL.
  [[nodiscard]] virtual bool ftruncate(int64_t length);
  // Abandons an upload in progress. 0.
  virtual int cancelUpload() { return 0; }
  // Back end of fsync, fdatasync and fflush: 0 or -1.
  [[nodiscard]] virtual int sync() { return 0; }
  // Whether the file holds writes or a size change that no sync or close
  // has stored yet: other processes do not see them. Default false.
  [[nodiscard]] virtual bool holdsUnstoredChanges() { return false; }
  // flock and fcntl record locks: 0 or -1; unsupported by default (-1,
  // errno untouched).
  [[nodiscard]] virtual int flock(int operation) { return -1; }
  [[nodiscard]] virtual int recordLock(int command, struct flock lock) { return -1; }
  // Back end of the program's posix_fallocate, answered as the C library's
  // posix_fallocate answers: 0 on success, a positive error number on
  // failure, errno untouched. Default EINVAL (no allocation support).
  [[nodiscard]] virtual int posix_fallocate(int64_t offset, int64_t length) { return EINVAL; }

  // Fork: forkPrepare in the parent, then exactly one of forkChild (in the
  // child, with an opaque reference from the interposition context that
  // files only pass on) or forkParent.
  virtual void forkPrepare() {}
  virtual void forkChild(std::shared_ptr<void> contextRef) {}
  virtual void forkParent() {}
  // This process writes the file again after a program it started had
  // taken it over through the inherited descriptor and has ended: the
  // object holds what that program wrote, and the offset the two shared
  // stands where it stopped, at the object's end.
  virtual void ownedAgain() {}
  // Rename of the file's path (as source or target): renameBegin before,
  // then always renameEnd with the path the object now lies under, which
  // the file takes as its name. A file being written holds its upload lock
  // from one to the other.
  virtual void renameBegin(const std::string& path) {}
  virtual void renameEnd(const std::string& path) {}
  // After a whole-file copy on the server: the source's read position
  // becomes n (copiedFrom; by default a seek); the destination holds n
  // bytes that need no upload (copiedTo).
  virtual void copiedFrom(int64_t n) { (void)lseek(n, SEEK_SET); }
  virtual void copiedTo(int64_t n) {}
  // The program set the path's modification time while the file is open
  // (utimensat, futimens), after the back end stored it. A file whose own
  // updates of the entry would stamp a time of theirs (a write file at
  // close and at its upload's end) keeps this one until it is written again.
  virtual void timesSet(int64_t mtimeSeconds, uint32_t mtimeNanoseconds) {}

 protected:
  // Adds a positive result of a read or write to the transferred counter.
  void countTransferred(int64_t n) {
    if (n > 0) transferred_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  void setTransferred(int64_t n) { transferred_.store(n > 0 ? static_cast<uint64_t>(n) : 0); }

  // Serialises the default pread and pwrite; recursive because they call
  // this file's own lseek, read and write, which subclasses may lock again.
  std::recursive_mutex ClientFileMutex;

 private:
  std::atomic<uint64_t> transferred_{0};
};

// A file with a name, an error text and process-sharing state bits.
class NamedClientFile : public ClientFile {
 public:
  // The path the program opened, in its routed form.
  [[nodiscard]] virtual std::string name() = 0;
  // The C library's message for the last error, or "" when there is none.
  [[nodiscard]] virtual std::string errorText() = 0;
  // ClientFileState bits; kStateInitial by default.
  [[nodiscard]] virtual int stateFlags() { return kStateInitial; }
  // ORs bits into the state; classes without state storage ignore it.
  virtual void setState(int bits) {}
};
