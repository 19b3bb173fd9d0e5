// CloudClientReadFile<Client>: the read file of one cloud object. It turns
// read, pread and lseek into calls of the read front end
// (RemoteObjectStreamer), which it makes on demand and drops on close, on a
// rename and when the object is found to have changed size in the cloud:
// a read after close downloads again.
//
// read and lseek run under the file mutex; preads hold only the read lock,
// so they run beside each other and beside a read; dropping the front end
// takes the file mutex, then the write lock, and so waits for running
// preads. Lock order: rename lock, file mutex, read-write lock; a thread
// holding the read lock never asks for the file mutex.
//
// ReadFileCloud<Client> names how a cloud parses its paths and finds the
// bucket's client again (after fork).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "clientfs/CachedFile.h"
#include "clientfs/RemoteClientFS.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/RWLock.h"
#include "read/RemoteObjectInfo.h"
#include "readers/RemoteObjectStreamer.h"

template <class Client>
struct ReadFileCloud;  // static CLOUDURI Parse(path); static shared_ptr<Client> ClientFor(path)

// Where a read of the object counts as a read of its tail: floor(size x
// TAIL_OFFSET_FACTOR), 0.9 when the factor is unset or no number.
uint64_t TailOffsetFor(uint64_t size);

// The read file's record of the object: bucket and key from the location,
// the path as display name.
RemoteObjectInfo ObjectInfoOf(const CLOUDURI& uri, uint64_t size, uint32_t objectFlags, const std::string& path);

template <class Client>
class CloudClientReadFile : public CachedFile {
 public:
  using Streamer = RemoteObjectStreamer<Client>;

  CloudClientReadFile(const std::string& path, uint64_t size, int openFlags, RemoteClientFS* owner,
                      std::shared_ptr<Client> client, uint32_t objectFlags, int /*reserved*/, bool refresh)
      : CachedFile(path, size, openFlags),
        info_(ObjectInfoOf(ReadFileCloud<Client>::Parse(path), size, objectFlags, path)),
        client_(std::move(client)),
        owner_(owner),
        refresh_(refresh) {
    CloudLogPrintf(LOG_TRACE, "%s CloudClientReadFile construct", path_.c_str());
    streamer_.reset(new Streamer(path_, info_, client_));
  }

  // The read-ahead object cache's form: its pool and byte budget; the plan
  // receives what the front end reserved.
  CloudClientReadFile(const std::string& path, uint64_t size, int openFlags, RemoteClientFS* owner,
                      std::shared_ptr<Client> client, uint32_t objectFlags, int /*reserved*/,
                      std::shared_ptr<ThreadPoolWrapper> pool, uint64_t budget, ReadAheadPlan& plan)
      : CachedFile(path, size, openFlags),
        info_(ObjectInfoOf(ReadFileCloud<Client>::Parse(path), size, objectFlags, path)),
        client_(std::move(client)),
        pool_(std::move(pool)),
        owner_(owner),
        refresh_(true) {
    CloudLogPrintf(LOG_TRACE, "%s CloudClientReadFile construct2 - hint: %d", path_.c_str(), plan.accessHint);
    streamer_.reset(new Streamer(path_, info_, client_, pool_, budget, plan));
  }

  ~CloudClientReadFile() override { (void)closeStream(); }

  CloudClientReadFile(const CloudClientReadFile&) = delete;
  CloudClientReadFile& operator=(const CloudClientReadFile&) = delete;

  [[nodiscard]] ssize_t read(void* buffer, size_t n) override {
    CloudLogPrintf(LOG_ACCESS, "%s read() %zu @ %lu", path_.c_str(), n, static_cast<unsigned long>(position_));
    int saved = errno;
    std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
    if ((openFlags_ & O_ACCMODE) == O_WRONLY) {
      errno = saved;
      return 0;
    }
    char* out = static_cast<char*>(buffer);
    int64_t result = streamerAt(true)->Read(out, n, accessMode_ == kSequential);
    if (result <= 0 && refresh_ && refreshSize("CloudClientReadFile::read failed %s, %zu @ %lu, read=%zd refreshed cloud size:%lu", n, position_, result)) {
      (void)closeStream();
      result = streamerAt(true)->Read(out, n, accessMode_ == kSequential);
    }
    if (result > 0) {
      position_ += static_cast<uint64_t>(result);
      countTransferred(result);
      errno = saved;
      return static_cast<ssize_t>(result);
    }
    if (!refresh_) return static_cast<ssize_t>(result);
    if (result < 0)
      CloudLogPrintf(LOG_WARNING, "CloudClientReadFile::read failed %s, %zu @ %lu, read=%zd errno=%d", path_.c_str(), n,
                     static_cast<unsigned long>(position_), static_cast<ssize_t>(result), errno);
    return -1;
  }

  [[nodiscard]] ssize_t write(const void*, size_t) override {
    errno = EINVAL;
    return -1;
  }
  [[nodiscard]] ssize_t pwrite(const void*, size_t, int64_t) override {
    errno = EINVAL;
    return -1;
  }

  [[nodiscard]] ssize_t pread(void* buffer, size_t n, int64_t offset) override {
    return preadAs(false, buffer, n, offset);
  }
  // One ranged fetch of just the range, past the read front end's chunks.
  [[nodiscard]] ssize_t preadExact(void* buffer, size_t n, int64_t offset) override {
    return preadAs(true, buffer, n, offset);
  }

  // Callers position with SEEK_SET; an offset equal to the position changes nothing.
  [[nodiscard]] int64_t lseek(int64_t offset, int whence) override {
    int saved = errno;
    std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
    if ((openFlags_ & O_ACCMODE) == O_WRONLY) return 0;
    if (static_cast<uint64_t>(offset) == position_) return offset;
    accessMode_ = (offset == 0 && whence == SEEK_SET) ? kSequential : kRandom;
    position_ = static_cast<uint64_t>(offset);
    Streamer* streamer = streamerAt(false);
    errno = 0;
    int64_t result = streamer->Seek(offset, whence);
    if (result < 0 && errno != 0) return result;
    errno = saved;
    CloudLogPrintf(LOG_ACCESS, "%s lseek() @ %lu [%lu %d]", path_.c_str(), static_cast<unsigned long>(position_),
                   static_cast<unsigned long>(offset), whence);
    ++seeks_;
    return static_cast<int64_t>(position_);
  }

  int close() override {
    CloudLogPrintf(LOG_ACCESS, "%s CloudClientReadFile close() size is %llu", path_.c_str(),
                   static_cast<unsigned long long>(size_));
    return closeStream();
  }

  void forkPrepare() override {}
  void forkParent() override {}
  // The parent's front end has no threads here: it is abandoned, not
  // destroyed, and the bucket's client is taken afresh.
  void forkChild(std::shared_ptr<void>) override {
    (void)streamer_.release();  // deliberately leaked: destroying it would join threads that do not exist
    client_ = ReadFileCloud<Client>::ClientFor(path_);
  }

  void renameBegin(const std::string&) override {
    renameMutex_.lock();
    (void)closeStream();
  }
  // The object now lies under `path`, and the rename's delete job removes
  // the old key at any time: the next front end must ask for the new key,
  // so the object record is made again from the new path, and a front end
  // that a read made on the old key while the rename ran is dropped.
  void renameEnd(const std::string& path) override {
    if (path != path_) {
      struct stat st;
      bool sized = owner_ && owner_->stat(path.c_str(), &st, false, nullptr) == 0;
      std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
      (void)closeStream();
      path_ = path;
      if (sized) size_ = static_cast<uint64_t>(st.st_size);
      info_ = ObjectInfoOf(ReadFileCloud<Client>::Parse(path_), size_, info_.flags, path_);
    }
    renameMutex_.unlock();
  }

  [[nodiscard]] uint64_t streamPosition() override { return position_; }

  // Stops and drops the front end; 0, or -1 when its Close reports a failure.
  int closeStream() {
    std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
    RWLockWriteGuard write(rwLock_);
    if (!streamer_) return 0;
    int saved = errno;
    int result = streamer_->Close();
    streamer_.reset();
    errno = saved;
    return result < 0 ? -1 : 0;
  }

  // The lseeks that reached the front end (tests count them).
  [[nodiscard]] int seeksForwarded() const { return seeks_; }
  [[nodiscard]] const RemoteObjectInfo& objectInfo() const { return info_; }

 private:
  static constexpr int kSequential = 1;
  static constexpr int kRandom = 2;

  // The front end, made when missing; a read moves a new one to the position.
  Streamer* streamerAt(bool moveToPosition) {
    if (!streamer_) {
      streamer_.reset(new Streamer(path_, info_, client_));
      if (moveToPosition) (void)streamer_->Seek(static_cast<int64_t>(position_), SEEK_SET);
    }
    return streamer_.get();
  }

  // pread's body: through the front end's reader, or as one exact fetch.
  ssize_t preadAs(bool exact, void* buffer, size_t n, int64_t offset) {
    CloudLogPrintf(LOG_ACCESS, "%s pread() %zu @ %lu filesize: %lu%s", path_.c_str(), n,
                   static_cast<unsigned long>(offset), static_cast<unsigned long>(size_), exact ? " exact" : "");
    int saved = errno;
    char* out = static_cast<char*>(buffer);
    int64_t result = preadOnce(exact, out, n, offset);
    CloudLogPrintf(LOG_ACCESS, "%s pread() %zu @ %lu filesize: %llu returning %lld", path_.c_str(), n,
                   static_cast<unsigned long>(offset), static_cast<unsigned long long>(size_),
                   static_cast<long long>(result));
    if (result < 1 && refresh_) {
      bool changed;
      {
        std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
        changed = refreshSize("CloudClientReadFile::pread failed %s, %zu @ %lu, read=%zd refreshed cloud size:%lu", n,
                              static_cast<uint64_t>(offset), result);
        if (changed) (void)closeStream();
      }
      if (changed) result = preadOnce(exact, out, n, offset);
    }
    if (result < 0) {
      CloudLogPrintf(LOG_WARNING, "CloudClientReadFile::pread failed %s, %zu @ %lu, read=%zd errno=%d", path_.c_str(),
                     n, static_cast<unsigned long>(offset), static_cast<ssize_t>(result), errno);
      return -1;
    }
    errno = saved;
    countTransferred(result);
    return static_cast<ssize_t>(result);
  }

  // One positional read under the read lock; a missing front end is made
  // under the file mutex with the read lock released.
  int64_t preadOnce(bool exact, char* buffer, size_t n, int64_t offset) {
    for (;;) {
      {
        RWLockReadGuard read(rwLock_);
        if (streamer_ && exact) return streamer_->PreadExact(buffer, n, static_cast<uint64_t>(offset));
        if (streamer_) return streamer_->Pread(buffer, n, static_cast<uint64_t>(offset), true);
      }
      std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
      (void)streamerAt(true);
    }
  }

  // Under the file mutex: asks the owner for the object's size; a changed
  // size is stored (also in the object record) and logged. True when it changed.
  bool refreshSize(const char* line, size_t n, uint64_t offset, int64_t result) {
    uint64_t cloudSize = 0;
    if (!owner_ || owner_->GetFileSize(path_.c_str(), &cloudSize) != 0 || cloudSize == size_) return false;
    size_ = cloudSize;
    CloudLogPrintf(LOG_DEBUG, line, path_.c_str(), n, static_cast<unsigned long>(offset),
                   static_cast<ssize_t>(result), static_cast<unsigned long>(cloudSize));
    info_.size = cloudSize;
    info_.tailOffset = TailOffsetFor(cloudSize);
    // A read that found the end reads on into the object as it is now; one
    // that failed stays on the version it read, so that no byte of another
    // one is mixed into what it already returned.
    if (result == 0) info_.version = std::make_shared<ObjectVersionPin>();
    return true;
  }

  uint64_t position_ = 0;
  int accessMode_ = kSequential;
  RemoteObjectInfo info_;
  // Declared before the front end, which holds a reference to it.
  std::shared_ptr<Client> client_;
  std::shared_ptr<ThreadPoolWrapper> pool_;
  std::unique_ptr<Streamer> streamer_;  // guarded by the file mutex; preads read it under the read lock
  RWLock rwLock_;
  std::recursive_mutex renameMutex_;  // held from renameBegin to renameEnd
  RemoteClientFS* owner_;
  bool refresh_;
  int seeks_ = 0;
};
