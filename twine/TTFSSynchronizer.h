// TTFSSynchronizer: everything one process does to one file of a Twine
// folder — its open handles, whether the file is local or migrated, and
// the moves between the two — coordinated with the other processes only
// through lock bytes (twine/LockBytes.h) on the file's shadow while it is
// migrated, or on the local file while it is local. Made and held by the
// manager (shared ownership); every member function may be called from
// any thread. Lock order: AutoLock (operation mutex, then the status
// byte), state mutex, shadow mutex, status mutex. Operations keep errno
// unless they say otherwise.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ClientFS;
class ClientFile;

namespace twine {

class TTFSSynchronizerManager;

class TTFSSynchronizer : public std::enable_shared_from_this<TTFSSynchronizer> {
 public:
  static constexpr int kReader = 1;
  static constexpr int kWriter = 2;
  // migrateBackState values.
  static constexpr int kIdle = 0;
  static constexpr int kRequested = 1;
  static constexpr int kUnderWay = 2;
  // state values.
  static constexpr int kUnknown = 0;
  static constexpr int kLocal = 1;
  static constexpr int kMigrated = 2;

  // Holds the synchroniser's operation mutex and a shared status byte for
  // a whole operation; released by the last holder of the shared pointer.
  class AutoLock {
   public:
    explicit AutoLock(std::shared_ptr<TTFSSynchronizer> owner);
    ~AutoLock();
    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;
    [[nodiscard]] bool locked() const { return locked_; }

   private:
    std::shared_ptr<TTFSSynchronizer> owner_;
    bool locked_ = false;
    bool status_ = false;
  };

  // Held by the migration worker from its in-use test to the shadow's
  // place: the operation mutex (an open in this process waits for the
  // file's new form) and the migrating mark, but not the status byte,
  // which the worker's whole-file lock on another descriptor would meet.
  // The release forgets the old form, so the next step looks afresh.
  class MigrationHold {
   public:
    explicit MigrationHold(std::shared_ptr<TTFSSynchronizer> owner);
    ~MigrationHold();
    MigrationHold(const MigrationHold&) = delete;
    MigrationHold& operator=(const MigrationHold&) = delete;

   private:
    std::shared_ptr<TTFSSynchronizer> owner_;
  };

  struct Handle {
    int64_t index = -1;
    int fd = -1;
    int flags = 0;
    ClientFile* file = nullptr;
    int stateAtRegistration = kUnknown;
    int kind = kReader;
  };
  struct OpenResult {
    bool ok = false;
    int64_t index = -1;
    bool forced = false;
    // Registered on the local file, which then stays local while the
    // handle is open (its reader byte keeps the migration out).
    bool local = false;
  };

  // The object's URI is read from the shadow once the file is seen migrated.
  TTFSSynchronizer(std::string path, std::string shadowPath, bool migrator, ClientFS* cloudFS,
                   TTFSSynchronizerManager* manager);
  ~TTFSSynchronizer();
  TTFSSynchronizer(const TTFSSynchronizer&) = delete;
  TTFSSynchronizer& operator=(const TTFSSynchronizer&) = delete;

  // Lock bytes on the descriptor of the current form (opened when needed).
  [[nodiscard]] bool Acquire(off_t first, off_t last, bool wait, bool shared);
  [[nodiscard]] bool IsLockedByOthers(off_t first, off_t last);
  void Release(off_t first, off_t last);
  bool OpenShadow();
  bool OpenFile();
  bool CloseShadow();

  // Whether the file is migrated now (a local file under its name means
  // local, a shadow beside it notwithstanding); sets state.
  [[nodiscard]] bool IsMigrated();

  [[nodiscard]] OpenResult AddOpenHandle(int kind, int flags);
  // Registers an open; a writer that meets other processes' users of a
  // migrated file, or a reader that meets another's writer, brings the
  // file back first (forced: the caller registers again on the local
  // file). Fails with EBUSY when that migrate-back cannot be had.
  [[nodiscard]] OpenResult AcquireOpenHandle(int flags);
  [[nodiscard]] bool RegisterFD(int64_t index, int fd, ClientFile* file);
  bool RemoveHandle(int64_t index);
  bool RemoveHandleForFD(int fd);
  [[nodiscard]] int64_t HandleWithFD(int fd);
  [[nodiscard]] int GetFlags(int fd);
  [[nodiscard]] std::vector<int> ListFDs();
  [[nodiscard]] bool CheckForReopening(int fd);

  // Waits while a migrate-back of this file is requested or under way.
  // False with EBUSY when nobody could serve the request (handed to the
  // folder's server and not served in time, or refused outright).
  // migratedNow: the form it saw last.
  [[nodiscard]] bool WaitForMigrateBack(bool* migratedNow = nullptr);
  // Brings the file back to the local disk through the manager's runner:
  // true when the file is local now (errno EBUSY when it could not be).
  [[nodiscard]] bool ForceMigrateToFile(int kind, bool wait);
  [[nodiscard]] bool PreLink();

  // The runner's three steps of a migrate-back.
  [[nodiscard]] bool BeginMigrateToFile(bool kind1);
  bool MigrateToFile(bool kind1);
  void FinishMigrateToFile(bool copied, bool removeObject, bool kind1);
  // Drops what a refused BeginMigrateToFile took.
  void AbandonMigrateBack(bool kind1);
  // Refreshes the saved status from the shadow: its owner, group and
  // times, the mode from the header. False when the shadow is unusable.
  [[nodiscard]] bool RefreshSavedStatus();
  [[nodiscard]] bool ReadShadowMode();

  // unlink: 0, or -1 with the unlink's errno.
  [[nodiscard]] int Delete();
  // rename onto this (migrated) file from a local file (empty source
  // shadow) or from a migrated one: 0 or -1; errno restored.
  [[nodiscard]] int ReplaceWith(const std::string& sourcePath, const std::string& sourceShadowPath);
  // truncate by path (fd -1) or by descriptor: 0 or -1.
  [[nodiscard]] int Truncate(int fd, int64_t length, ClientFS* cloud);
  void GetFileSize(int64_t* size);
  bool RemoveCloudCopyIfUnused();

  // A migrate-back request from elsewhere (another thread, or a peer
  // through the folder's attribute): armed for the runner.
  void RequestMigrateBack();
  // The runner could not serve a request and could not hand it on.
  void RefuseMigrateBack();
  // The runner handed the request to the folder's server.
  void HandOffMigrateBack();

  // The file now goes by path (a rename moved it there).
  void Rebind(const std::string& path, const std::string& shadowPath);
  // The handle registered for fd opened the file read-only.
  [[nodiscard]] bool IsReader(int fd);
  // A reader's close advances the shadow's access time only.
  void UpdateAccessTime();
  // After a close: a local file still open here keeps its reader byte.
  void RelockReaderIfLocal();

  const std::string& path() const { return path_; }
  const std::string& shadowPath() const { return shadowPath_; }
  std::string cloudUri();
  [[nodiscard]] struct stat savedStatus();
  [[nodiscard]] bool locked() const { return locked_.load(); }
  [[nodiscard]] bool migrating() const { return migrating_.load(); }
  [[nodiscard]] size_t handleCount();
  [[nodiscard]] int shadowFd();
  int state() const { return state_.load(); }
  std::atomic<int> migrateBackState{kIdle};
  std::atomic<int> migrateBackKind{0};
  std::atomic<bool> deletePending{false};
  std::atomic<int> writerLock{-1};
  std::atomic<int> readerLock{-1};
  // The shadow mutex: held around header reads and writes and the close.
  std::mutex& shadowMutex() { return shadowMutex_; }
  std::recursive_mutex& stateMutex() { return stateMutex_; }

 private:
  int LockFd();
  // The status byte, shared by every holder of this process (counted).
  [[nodiscard]] bool HoldStatus(bool wait);
  void DropStatus();
  [[nodiscard]] bool MigrateBackHeldHere();
  int SuspendStatus();
  [[nodiscard]] bool ResumeStatus(int count);
  // The bytes this process holds as reader, writer and status, taken again
  // after a range that covered them was released.
  void RetakeHeldBytes(int fd);
  void RemoveEmptyCloudDirectories(const std::string& uri);
  void CloseFileLocked();

  const bool migrator_;
  TTFSSynchronizerManager* const manager_;
  std::string path_;
  std::string shadowPath_;
  std::string cloudUri_;     // guarded by stateMutex_
  struct stat stat_{};       // guarded by stateMutex_
  int shadowFd_ = -1;        // guarded by stateMutex_ (and shadowMutex_ for its close)
  int fileFd_ = -1;          // guarded by stateMutex_
  std::recursive_mutex stateMutex_;
  std::mutex shadowMutex_;
  std::recursive_mutex operationMutex_;
  std::atomic<bool> locked_{false};
  std::atomic<bool> migrating_{false};
  std::map<int64_t, Handle> handles_;  // guarded by stateMutex_
  std::map<int, int64_t> handleByFd_;  // guarded by stateMutex_
  int64_t nextHandle_ = -1;
  uint64_t readers_ = 0;
  uint64_t writers_ = 0;
  std::atomic<int> state_{kUnknown};
  // Status byte bookkeeping, guarded by statusMutex_.
  std::mutex statusMutex_;
  int statusHolders_ = 0;
  int statusFd_ = -1;
  bool migrateBackHeld_ = false;  // this process holds bytes 4-5 exclusively
  std::atomic<bool> refused_{false};
  std::atomic<int64_t> handedOffAtMs_{0};
  ClientFS* const cloudFS_;
};

}  // namespace twine
