// ObjectDeletedObjectsQueue: the deleted-objects queue of a cloud file
// system (ObjectClientFS). Removals only tell the metadata cache that an
// object is gone and push it here; delete jobs on "gen_pool" then remove up
// to 100 files per job, grouped by bucket, through the file system's
// DeleteObjects (on S3 requests of up to 1000 keys), or one file per job
// where the cloud deletes one key at a time (GCS, Azure, S3 buckets with
// "no-delete-objects"), and every pending directory: first its hidden
// folder's attribute objects, then the object that stands for it. Directories are taken only once the
// files pushed before them are all taken, and their job waits until the
// jobs deleting those files are done, so that a folder emptied by rm -r or
// a tree move is not found still filled and left behind.
//
// A job deletes an entry only while the shared store still holds it as
// deleted, so an object created again (here or in another process) after
// its removal survives; each retry pass of a failed DeleteObjects asks
// again. Keys that could not be deleted have their records
// expired, so the next lookup asks the bucket and shows them again.
//
// The delete-requested marks live in the shared records: other processes
// see a key this one is deleting and wait for it (WaitForDelete polls every
// 10 ms). Thread-safe like its base; at most 51 jobs run at a time. Drain
// runs what is left on the calling thread: the file system's shut-down
// calls it so that nothing queued is lost at exit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "clientfs/DeletedObjectsQueue.h"
#include "cloud/objectfs/ObjectClientFS.h"

class ObjectDeletedObjectsQueue final : public RemoteClientFS::DeletedObjectsQueue {
 public:
  explicit ObjectDeletedObjectsQueue(ObjectClientFS* owner) : DeletedObjectsQueue(owner, kBatch), fs_(owner) {}

  void RunJob() override;
  // On "gen_pool": at once when urgent or when the pushes came more than
  // 1 ms apart, else 50 ms after the last job started taking entries. When
  // the pool no longer takes work the job runs on the calling thread.
  void Schedule(bool urgent) override;
  // While a live process holds the key's delete-requested mark.
  [[nodiscard]] bool IsBeingDeleted(const std::string& uriText) override;
  // Sets or clears this process's delete-requested mark; second also marks
  // the record deleted.
  void NoteQueued(const std::string& uriText, bool queued, bool second) override;
  void WaitForDelete(const std::string& uriText) override;

  // Runs jobs on this thread until nothing is pending and no job runs;
  // jobs scheduled meanwhile are left to this loop.
  void Drain();

  // A job that finds this many in progress takes nothing and tries later.
  static constexpr size_t kMaxJobsInProgress = 51;
  // Pushes at most this far apart are collected into one delayed job.
  static constexpr int64_t kRapidPushUs = 1000;

  // The process-wide totals of every queue: jobs that took entries,
  // entries taken, and entries not deleted.
  struct Totals {
    uint64_t jobs = 0;
    uint64_t queued = 0;
    uint64_t failures = 0;
  };
  [[nodiscard]] static Totals ProcessTotals();

 private:
  struct Job {
    uint64_t number = 0;
    bool singleFiles = false;  // one delete per key
    bool singleDirectories = false;
    std::map<std::string, std::vector<CLOUDURI>> files;  // by bucket
    std::vector<CLOUDURI> directories;
    uint64_t directoryTicket = 0;  // the job's turn among jobs with directories
    uint64_t fileTicket = 0;       // 0 when the job took no files
    uint64_t filesBefore = 0;      // its directories wait for file jobs up to this ticket
    uint64_t failures = 0;
  };

  // The taking phase, under mutex_; what to schedule once it is released:
  // 1 at once, 2 delayed, 0 nothing.
  int TakeEntries(Job& job);
  void DeleteFiles(Job& job);
  // Blocks until every file job up to the ticket has finished deleting.
  void WaitForFileJobs(uint64_t ticket);
  void DeleteDirectories(Job& job);
  void DeleteDirectoryLevel(Job& job, const std::vector<CLOUDURI>& level);
  // Empties the directory's hidden folder; false (counted, mark cleared)
  // when its attribute objects could not all be removed.
  bool ClearHiddenFolder(Job& job, const std::shared_ptr<CloudClient>& client, const CLOUDURI& entry,
                         const std::string& path);
  // Clears this process's mark of the path and, with expire, lets its
  // record expire (so the next lookup asks the bucket).
  void Release(const std::string& path, bool expire, int form);
  void RunOnThisThread();

  ObjectClientFS* fs_;
  std::atomic<bool> draining_{false};
  uint64_t directoryTickets_ = 0;  // under mutex_
  std::mutex turnMutex_;           // directoryTurn_
  std::condition_variable turnChanged_;
  uint64_t directoryTurn_ = 0;
  uint64_t fileTickets_ = 0;             // under mutex_
  std::mutex filesMutex_;                // fileJobsInFlight_
  std::condition_variable filesDone_;
  std::set<uint64_t> fileJobsInFlight_;  // tickets of file jobs still deleting
};
