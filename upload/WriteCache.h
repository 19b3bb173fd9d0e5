// WriteCache: the process-wide registry of open uploads, by upload id, and
// the owner of the UpstreamPool they share. A write file registers its
// handler once and then reaches it only through the id. An entry leaves
// the registry when both the writer has closed and the upload has reported
// completion, whichever comes last; until then the entry's reference keeps
// the handler alive for its part tasks and its chunker.
//
// One manager per process, made on first use; Destroy (at exit and before
// exec) closes every upload and waits for the background ones while they
// make progress; a forked
// child Forgets the parent's manager (whose threads it does not have) and
// builds its own. Any thread may call any operation; the registry's lock
// is never held while a handler writes, reads, closes or finalizes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/CloudUri.h"
#include "upload/UpstreamPool.h"

class CloudUploadFileHandler;
class SpPathKeys;

class WriteCache {
 public:
  // A private manager (tests), with a "gen_pool" of its own unless one is
  // given; the process's one comes from Instance and runs on the process's
  // general pool (UpstreamManager).
  explicit WriteCache(const UpstreamSettings& settings, SharedGeneralPool general = {});
  // Closes every upload (but those whose open kind has bit 4), waits until
  // all have finished, then stops the pools.
  ~WriteCache();
  WriteCache(const WriteCache&) = delete;
  WriteCache& operator=(const WriteCache&) = delete;

  [[nodiscard]] static WriteCache* Instance();
  // The process's manager when one was made, else null (nothing uploads).
  [[nodiscard]] static WriteCache* Existing();
  // Closes every upload and waits while they move. An upload that makes no
  // progress for the exit wait (SetExitWaitForTesting) is left: each one
  // is reported, the copies stay for the next process to finish, and the
  // manager is left to the process's end (its threads still use it).
  static void Destroy();
  // Closes every upload (but those whose open kind has bit 4) and waits
  // until all have finished or none has moved for quiet; false then.
  [[nodiscard]] bool Drain(std::chrono::milliseconds quiet);
  static void SetExitWaitForTesting(std::chrono::milliseconds quiet);
  // The fork-child hook: drops the parent's manager untouched.
  static void Forget();

  // Starts the handler's chunker; the id, or -1 when the chunker could not
  // be started (the upload is then not registered).
  [[nodiscard]] int32_t Register(std::shared_ptr<CloudUploadFileHandler> handler, const CLOUDURI& uri);
  // -1 for an unknown id.
  [[nodiscard]] int64_t Write(int id, const void* data, uint64_t offset, uint64_t length, uint64_t size,
                              bool* deltaFull, uint64_t* fileEndOut);
  [[nodiscard]] int64_t Read(int id, void* buf, uint64_t offset, uint64_t length, uint64_t fileSize,
                             bool* needFlush);
  // true for an unknown id.
  [[nodiscard]] bool Truncate(int id, uint64_t size);
  // The handler's close result; 0 for an unknown id or a second close.
  [[nodiscard]] int Close(int id);
  // The end of an upload, run by its handler once its chunker and parts
  // are done after close.
  void CloseEntry(int id);
  // The name uri was removed: every upload of it registered so far is
  // discarded (nothing of it lands), whether its writer closed it or not.
  void DiscardUploads(const CLOUDURI& uri);
  // Whether an upload of uri registered after the one with id exists.
  [[nodiscard]] bool HasLaterUpload(int id, const CLOUDURI& uri);
  // Returns once "gen_pool" holds no task: for the process's manager that
  // is also every queued mkdir write, delete job and POSIX-mode save.
  void WaitGeneralPoolIdle() { pool_->WaitGeneralIdle(); }
  // Waits, without a limit, while a live process is writing the path.
  static void SynchronizeWait(const CLOUDURI& uri, SpPathKeys keys);

  [[nodiscard]] UpstreamPool& Pool() { return *pool_; }
  [[nodiscard]] size_t EntryCount();

 private:
  struct VirtualFileHandler {
    std::shared_ptr<CloudUploadFileHandler> handler;
    CLOUDURI uri;
    bool open = true;
  };
  using Entry = std::shared_ptr<VirtualFileHandler>;

  [[nodiscard]] Entry Find(int id);
  void CloseAll();
  void ReportUnfinished();
  void RemoveEntry(int id, bool force);  // under registryMutex_

  uint32_t nextId_ = 0;
  std::unordered_map<int32_t, Entry> entries_;
  std::unique_ptr<UpstreamPool> pool_;
  std::recursive_mutex registryMutex_;  // nextId_, entries_
};

// After a background close: the path's pending size (if any) becomes its
// stored size and the writer-in-progress mark is cleared.
void NotifyAsyncCloseCompleted(SpPathKeys& entry);
