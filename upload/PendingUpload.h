// PendingUpload: the copy of one upload's bytes that outlives the process.
// Its data file (0600, in the private folder "uploads/" below the cache
// home) takes the bytes as the program writes them; its record in the
// shared store names the object, the owner process, whether the writer
// closed the file and the multipart session, if one is open. An upload
// that lands removes both. One that fails after the program was told
// "done" keeps the file as the user's copy and says where on the log and
// on standard error. A process whose owner record is gone (kill -9, a
// signal, abort, an exit that gave up waiting) leaves both behind, and
// the next process claims them (ClaimOrphans) and finishes the upload.
//
// Any thread may call any operation; the record changes under the
// object's own mutex, the data file is written with positioned writes.
// The whole pages of a large write (a megabyte or more) go to the file by
// direct I/O where the file system takes it; smaller writes go through the
// page cache. A page-cache write costs a freshly allocated and zeroed page
// for every 4 KiB, and the file system lets one such write into a file at
// a time: an upload that sends its parts from its copy was held to the
// rate of that one writer. By direct I/O the copy keeps pace, and the
// parts' reads of it run side by side.
// Only the process that made the copy (or claimed it) changes it: a forked
// child's calls do nothing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/CloudUri.h"
#include "common/SharePersist/SpRecord.h"

class SharePersist;
class WriteSession;

// Not collectable: a record stays until its upload lands or is given up.
constexpr uint32_t kSpPendingUploadClass = 0x000401;

// pread of fd, asked again when a signal interrupted it: the bytes read,
// or -1 with errno.
[[nodiscard]] int64_t PreadOf(int fd, void* buf, uint64_t length, uint64_t offset);

class PendingUpload {
 public:
  ~PendingUpload();  // a copy still active is dropped
  PendingUpload(const PendingUpload&) = delete;
  PendingUpload& operator=(const PendingUpload&) = delete;

  // A new copy for an upload to uri: its data file and record; null when
  // there is no store or no private folder (the upload goes on without).
  [[nodiscard]] static std::unique_ptr<PendingUpload> Begin(const CLOUDURI& uri);
  // Whether the folder holds any copy at all (a folder listing, no store).
  [[nodiscard]] static bool AnyLeft();
  // The copies of scheme whose owner is gone, now owned by this process
  // (two processes never claim one record: the claim is one store write).
  [[nodiscard]] static std::vector<std::unique_ptr<PendingUpload>> ClaimOrphans(const std::string& scheme);

  // Writes bytes at offset into the data file; a copy that cannot take
  // them is dropped (false). A claimed copy already holds its bytes.
  // *wentDirect, when given, says whether the whole pages went by direct
  // I/O (the range is then read back best by ReadDirectAt).
  bool Write(const void* data, uint64_t offset, uint64_t length, bool* wentDirect = nullptr);
  void SessionOpened(const std::string& uploadId);
  // The writer closed: the file is cut to size and the record says whole.
  void WriterClosed(uint64_t size);
  // The object landed: data file and record go.
  void Landed();
  // The upload failed with error: the record goes, the file stays, and
  // the line "tavo: upload of <uri> failed: <error>; its data is kept in
  // <file>" goes to standard error (and to the log when that is a file).
  void Failed(int error);
  // The process gives up waiting (error): the same line as Failed, but
  // the record stays for the next process to finish the upload.
  void Interrupted(int error);
  // Gives the copy up (it can no longer follow the file, or the program
  // heard of the failure): data file and record go.
  void Drop();

  [[nodiscard]] const CLOUDURI& Uri() const { return uri_; }
  [[nodiscard]] const std::string& DataPath() const { return dataPath_; }
  [[nodiscard]] const std::string& SessionId() const { return sessionId_; }
  [[nodiscard]] bool WriterHadClosed() const { return closed_; }
  [[nodiscard]] uint64_t Size() const { return size_; }
  [[nodiscard]] bool Claimed() const { return claimed_; }
  // Reads from the data file: bytes read, or -1.
  [[nodiscard]] int64_t ReadAt(void* buf, uint64_t length, uint64_t offset) const;
  // ReadAt for a range written by direct I/O, read back the same way
  // through a bounce buffer of the copy's own: through the page cache the
  // read would cost a freshly zeroed page for every 4 KiB once more, and
  // removing the landed copy would free them all again. At most
  // kBounceBytes a call; ReadAt where direct I/O is refused.
  [[nodiscard]] int64_t ReadDirectAt(void* buf, uint64_t length, uint64_t offset) const;
  static constexpr uint64_t kBounceBytes = 256 * 1024;

 private:
  PendingUpload() = default;
  // Writes the record, in within when given; under mutex_.
  [[nodiscard]] bool Save(WriteSession* within);
  void Finish(bool keepFile);
  void Announce(int error) const;
  [[nodiscard]] bool Mine() const;
  // The descriptor for direct writes, opened at the first call; -1 when
  // the file system refuses it.
  [[nodiscard]] int DirectFd();
  // Writes the whole pages of [bytes, bytes + length) at the page-aligned
  // offset by direct I/O; the bytes written so (0 when it cannot be used
  // or the pages are too few for it).
  [[nodiscard]] uint64_t WriteDirect(const char* bytes, uint64_t offset, uint64_t length);
  // Closes the descriptors of the data file; a large one removed already
  // on a thread of its own (see the definition).
  void CloseDataFile();
  // The descriptor for direct reads, opened at the first call; -1 when
  // the file system refuses it.
  [[nodiscard]] int DirectReadFd() const;
  // A bounce buffer for one direct read, and its return.
  [[nodiscard]] char* TakeBounce() const;
  void GiveBounce(char* bounce) const;

  std::mutex mutex_;
  CLOUDURI uri_;
  std::string name_;  // the data file's name: the record's key
  std::string dataPath_;
  std::string sessionId_;
  int fd_ = -1;
  int directFd_ = -1;              // the data file again, opened O_DIRECT; under mutex_
  // Taken around each Write's system calls. The file system lets one write
  // into a file at a time (one that goes through the page cache, or one that
  // makes the file longer, holds the inode's lock throughout), and part
  // tasks waiting for that lock spin rather than sleep: 32 parts of one copy
  // written at once spent 1.3 of the 3 CPU seconds of a 256 MiB upload so.
  // Taking turns here costs no parallelism the file system would give.
  std::mutex writeTurnMutex_;
  std::atomic<bool> direct_{false};  // off for good once the file system refuses
  // Direct reads: their descriptor and the bounce buffers not in use (as
  // many are made as reads run at once), under readMutex_.
  mutable std::mutex readMutex_;
  mutable int directReadFd_ = -1;
  mutable bool directReads_ = true;  // off for good once the file system refuses
  mutable std::vector<char*> bounces_;
  std::atomic<uint64_t> writtenEnd_{0};  // where the furthest write ended
  pid_t owner_ = 0;
  uint64_t ownerStart_ = 0;
  uint64_t size_ = 0;
  bool closed_ = false;
  bool claimed_ = false;
  bool active_ = false;
  bool removed_ = false;  // the data file's name is gone
};

// The store the records live in (the metadata store); tests replace it.
[[nodiscard]] SharePersist* PendingUploadStore();
void SetPendingUploadStoreForTesting(SharePersist* store);
// The folder of the data files ("" when no private one can be had); tests
// name the folder it lies in instead of the cache home (an empty name
// takes the cache home's again).
[[nodiscard]] std::string PendingUploadFolder();
void SetPendingUploadFolderForTesting(const std::string& folder);
// When a process started (clock ticks after boot), 0 when unknown: with
// the pid it tells a live owner from a new process that got its number.
[[nodiscard]] uint64_t ProcessStartTicks(pid_t pid);
