// TTFSSynchronizerManager: the per-process centre of one Twine folder. It
// holds the folder's roots and settings, the registry of per-file
// synchronisers (by path) and of open Twine descriptors, and the pool
// "ttfs_mg" whose runner serves migrate-back requests every 100 ms and
// drops idle registry entries. The migrating process (TAVO_MOUNT) starts
// the pool at once and clears a killed run's leftovers; other processes
// start it with the first forced migrate-back. Configure before Start;
// every other member may be called from any thread. Lock order: the state
// mutex before any synchroniser's mutexes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "twine/ShadowFile.h"
#include "twine/TTFSSynchronizer.h"

class ClientFS;
class ClientFile;
class ThreadPool;

namespace twine {

struct TTFSSynchronizerWithTimestamp {
  int64_t createdMs = 0;
  std::shared_ptr<TTFSSynchronizer> synchronizer;
};

class TTFSMigrateToObjectWorker;

class TTFSSynchronizerManager {
 public:
  static constexpr int64_t kThreadCount = 5;
  static constexpr int64_t kDefaultMinSize = 10485760;
  static constexpr int64_t kDefaultMinAge = 3600;

  TTFSSynchronizerManager();
  ~TTFSSynchronizerManager();
  TTFSSynchronizerManager(const TTFSSynchronizerManager&) = delete;
  TTFSSynchronizerManager& operator=(const TTFSSynchronizerManager&) = delete;

  // The roots get a final "/" (the cloud root too); an empty direct-access
  // root stays empty until ResolveDirectAccessPath. minSize or minAge 0:
  // the defaults.
  void Configure(const std::string& twineRoot, const std::string& directRoot, const std::string& cloudRoot,
                 ClientFS* cloud, bool migrating, int64_t minSize, int64_t minAge);
  // Settles the direct-access root from the Twine root's "user.lv.local_path";
  // logs when this user cannot use it.
  void ResolveDirectAccessPath();
  void SetConfiguredPath(const std::string& path);
  void SetOptionsFileProvider(std::function<std::string()> provider);
  [[nodiscard]] std::string OptionsFileText() const;

  void Start();
  // Waits for the runner; harmless when repeated.
  void Stop();
  void StartMigrationThreads();

  // 1 the Twine root, 2 the direct-access root (with or without the final
  // "/"), else 0. RootContaining: the same for the roots and what lies below.
  [[nodiscard]] int IsRootPath(const std::string& path) const;
  [[nodiscard]] int RootContaining(const std::string& path) const;
  [[nodiscard]] std::string OptionsFileRootFor(const std::string& path) const;
  [[nodiscard]] std::string DirectPathFor(const std::string& path) const;
  [[nodiscard]] std::string TwinePathFor(const std::string& path) const;
  // The shadow's path for a path below either root, else empty.
  [[nodiscard]] std::string ShadowPathFor(const std::string& path) const;
  // The URI a path's shadow names: empty without a valid shadow, or when
  // the URI lies outside the cloud root (a shadow may be written by any
  // user who can write it; it must not steer reads or removals elsewhere).
  // errno is kept.
  [[nodiscard]] std::string CloudFromPath(const std::string& path) const;
  [[nodiscard]] bool UriInCloudRoot(const std::string& uri) const;

  [[nodiscard]] std::shared_ptr<TTFSSynchronizer> GetOrAddSynchronizer(const std::string& path, bool create);
  [[nodiscard]] std::shared_ptr<TTFSSynchronizer::AutoLock> AutoLockFor(const std::string& path);
  [[nodiscard]] std::shared_ptr<TTFSSynchronizer::AutoLock> LockIfUnused(const std::string& path);
  // The migration worker's hold on a file without open handles here; null
  // when it has some.
  [[nodiscard]] std::unique_ptr<TTFSSynchronizer::MigrationHold> HoldIfUnused(const std::string& path);
  // The shadow descriptor (-1 when it cannot be opened) with the
  // synchroniser's shadow mutex held by the returned lock.
  [[nodiscard]] std::pair<int, std::unique_lock<std::mutex>> GetShadowFD(TTFSSynchronizer& s);
  // Rewrites the header's mode and size (-1: keep) under the path's AutoLock.
  [[nodiscard]] bool UpdateShadowStruct(const std::string& path, const ShadowStruct& request);
  // The shadow's own status with st_size and st_mode from its header.
  [[nodiscard]] bool StatShadow(const std::string& path, struct stat* st);

  void RegisterFD(int fd, std::shared_ptr<TTFSSynchronizer> s);
  // The synchroniser of path takes the descriptor for its handle index,
  // and the descriptor record names it. False without a synchroniser.
  [[nodiscard]] bool RegisterFD(const std::string& path, int64_t index, int fd, ClientFile* file);
  // Handles opened while the file was migrated and facing a local file
  // now get new registrations; true when at least one did.
  [[nodiscard]] bool ReopenHandles(const std::string& path);

  // File operations whose form depends on whether the file is migrated
  // (results with bit 0 set: see twine/HandledResult.h).
  // Called after fd itself was closed; size is what its handle knew.
  int Close(int fd, int64_t size);
  [[nodiscard]] int64_t Rename(const std::string& from, const std::string& to);
  [[nodiscard]] int64_t Truncate(const std::string& path, int64_t length, ClientFS* cloud);
  [[nodiscard]] int64_t TruncateFD(int fd, int64_t length, ClientFS* cloud);
  [[nodiscard]] bool UpdateShadowStructForFD(int fd, const ShadowStruct& request);
  [[nodiscard]] bool HasShadow(const std::string& path) const;
  [[nodiscard]] int Statvfs(const std::string& path, struct statvfs* buf);
  // Program locks live on the local file: byte 7 for flock, bytes from 9
  // on for record locks. The pre-steps bring a migrated file back first.
  [[nodiscard]] bool Preflock(int fd);
  [[nodiscard]] bool PreLock(int fd, const struct flock& request);
  [[nodiscard]] int64_t FlockEmulation(int fd, int operation);
  [[nodiscard]] int64_t Lock(int fd, int command, struct flock* request);
  void ForgetFD(int fd);
  [[nodiscard]] std::shared_ptr<TTFSSynchronizer> HandleWithFD(int fd);

  // A shadow beside the local file at path is a killed step's leftover:
  // its object (when inside the cloud root), then the shadow, go.
  void RemoveStaleShadow(const std::string& path);

  // A peer's "TAVO:migrate" request for path, made with these effective
  // ids: armed for the runner when path is a migrated file below the
  // roots that they own or may write; else false with EINVAL, ENOENT or
  // EACCES.
  [[nodiscard]] bool ServeMigrateRequest(const std::string& path, uid_t uid, gid_t gid);

  // Runner steps; public for the tests that drive them.
  void MigrateBack();
  int SweepIdleSynchronizers();
  // Clears what a killed migration, copy-back, finish or rename left in
  // the direct-access tree; the count of names removed or put back.
  int RemoveLeftovers();

  const std::string& twineRoot() const { return twineRoot_; }
  const std::string& directRoot() const { return directRoot_; }
  const std::string& cloudRoot() const { return cloudRoot_; }
  ClientFS* cloudFS() const { return cloud_; }
  bool migrating() const { return migrating_; }
  int64_t minSize() const { return minSize_; }
  int64_t minAge() const { return minAge_; }
  [[nodiscard]] bool hasPool();
  [[nodiscard]] size_t registrySize();

 private:
  void MigrationRunner();
  void QueueMigrateToFile(std::shared_ptr<TTFSSynchronizer> s, bool kind1);
  bool MayActFor(TTFSSynchronizer& s);
  void HandToServer(TTFSSynchronizer& s);
  // A hidden entry that the leftover sweep removes, with the object it names.
  struct Leftover {
    std::string path;
    std::string uri;
  };
  void ClearDirectory(const std::string& dir, int depth, std::vector<Leftover>* stale, int* removed);
  bool EntryIsIdle(const TTFSSynchronizerWithTimestamp& entry, int64_t now);
  // F now answers for to: its entry moves there; T's, when still in use, retires.
  void MoveEntry(const std::string& from, const std::string& to, TTFSSynchronizer& f, TTFSSynchronizer& t);

  std::recursive_mutex stateMutex_;
  std::condition_variable_any runnerWake_;
  std::map<std::string, std::shared_ptr<TTFSSynchronizerWithTimestamp>> registry_;
  std::vector<std::shared_ptr<TTFSSynchronizerWithTimestamp>> retired_;
  std::map<int, std::shared_ptr<TTFSSynchronizer>> descriptors_;
  std::atomic<bool> running_{false};
  int64_t lastSweepMs_ = 0;
  std::string twineRoot_;
  std::string directRoot_;
  std::string cloudRoot_;
  bool migrating_ = false;
  int64_t minSize_ = kDefaultMinSize;
  int64_t minAge_ = kDefaultMinAge;
  ClientFS* cloud_ = nullptr;
  std::unique_ptr<ThreadPool> pool_;  // guarded by stateMutex_
  std::unique_ptr<TTFSMigrateToObjectWorker> worker_;  // guarded by stateMutex_
  std::function<std::string()> optionsFileProvider_;
};

// Milliseconds of the system clock.
[[nodiscard]] int64_t NowMs();

}  // namespace twine
