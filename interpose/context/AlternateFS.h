// AlternateFS: the interposition context. One process-wide instance (see
// GlobalContext.h) owns the path router and the aggregate file system over
// it, the descriptor and handle tables of the program's routed files, the
// open-path and closing-path registries, the kept-handle cache and the
// start-up and exit steps. Every interposer body reaches the file systems
// only through it. Tests build private instances (Config::processWide off),
// which touch no process-wide state: no on_exit registration, no option
// hooks, no second options record.
//
// Locks, always in this order: a path lock, the open-path registry's
// rwlock, a descriptor slot lock, fdTableMutex, handleTableMutex. keptLock
// stands alone. No table mutex is held across a call into a file system.
// Lookups of descriptors 0..1023 that are not ours take no lock at all
// (the bitmap). Memory survives fork; the fork handlers are in
// ForkHandlers.cpp.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "clientfs/AggregateClientFS.h"
#include "clientfs/CloudUri.h"
#include "clientfs/HandleClientFile.h"
#include "clientfs/SelectClientFSImpl.h"
#include "common/RWLock.h"
#include "common/Statistics.h"
#include "interpose/context/ClosingPaths.h"
#include "interpose/context/FdBitmap.h"
#include "interpose/context/OpenPathRegistry.h"
#include "interpose/context/PeriodicTimer.h"
#include "interpose/context/ReadAheadCacheSet.h"
#include "interpose/context/RedirectedFiles.h"
#include "interpose/context/TranslatedPath.h"

struct GlobalOptions;

inline constexpr int kAtFdCwd = -100;

// Operation modes of SelectClientFSForOp (the walk each makes is in
// OpSelection.cpp).
enum SelectMode : int {
  kSelNoFollow = 0,       // last component's link not followed
  kSelFollow = 1,         // followed (open without O_NOFOLLOW, stat)
  kSelStrictNoRoot = 2,   // strict URIs, no root paths
  kSelHardLinkOnly = 4,
  kSelNoLinks = 5,
  kSelNoFollowOther = 6,
  kSelLocalOrNoFollow = 10,  // local: as 0; routed: full walk, strict URIs
  kSelLocalOrFollow = 11,    // local: as 1; routed: full walk, strict URIs
};

struct HandleRecord {
  std::shared_ptr<HandleClientFile> handle;
  std::set<int> fds;  // descriptors of this process on the handle
  int openFlags = 0;
  std::string path;  // translated path of the open
};

struct KeptHandle {
  uint64_t expiresAt = 0;
  std::shared_ptr<HandleClientFile> handle;
};

class AlternateFS {
 public:
  struct Config {
    // The process's own context: registers the exit step with on_exit,
    // installs the option hooks, loads the primary options record.
    bool processWide = false;
    // Whether the "test" option may create the test back ends.
    bool allowTestFileSystems = false;
    // A private instance reads these settings instead of the primary
    // record (ignored when processWide).
    const GlobalOptions* settings = nullptr;
  };

  explicit AlternateFS(const Config& config);
  ~AlternateFS();
  AlternateFS(const AlternateFS&) = delete;
  AlternateFS& operator=(const AlternateFS&) = delete;

  // ---- settings (the primary record, or the private copy) ----
  [[nodiscard]] GlobalOptions& Settings() { return *settings_; }

  // ---- shut-down (ContextLifecycle.cpp) ----
  // The exit step; runs once per process image, later calls return.
  void ShutdownAtExit();
  void DumpStats(bool forced);
  void RecordTransferStats(const std::shared_ptr<HandleClientFile>& handle);
  void HandleStatsCommand(const char* text);
  [[nodiscard]] bool ExitDone() const { return exitDone_.load(); }
  [[nodiscard]] ActivityStats& Stats() { return stats_; }
  // One kept-cache tick: advances the counter and closes expired entries.
  void ExpireTicks();
  // Files a read-only handle whose last descriptor closed in the kept-handle
  // cache for the closekeepcache ticks; false (nothing kept) when the cache
  // is off or the path already has a kept handle.
  [[nodiscard]] bool KeepHandle(const std::string& path,
                                const std::shared_ptr<HandleClientFile>& handle);
  [[nodiscard]] size_t KeptCount();
  [[nodiscard]] bool TickRunning() { return timer_ && timer_->Running(); }
  [[nodiscard]] void* FileLockManager() const { return fileLockManager_; }
  [[nodiscard]] ReadAheadCacheSet* ReadAhead() const { return readAhead_.get(); }

  // ---- back-end selection (OpSelection.cpp) ----
  // The translated path ("" when it cannot be translated) and its back
  // end; errno is kept, except that an ELOOP walk failure leaves ELOOP.
  [[nodiscard]] std::string SelectClientFSForOp(const char* path, int mode, int uriMode,
                                                bool cloud, ClientFS** fs,
                                                int* resultFlags = nullptr);
  [[nodiscard]] std::string SelectClientFSForPath(const char* path, int mode, int uriMode,
                                                  bool cloud, ClientFS** fs);
  [[nodiscard]] std::string SelectClientFSForEvent(const char* path, int mode, ClientFS** fs);
  [[nodiscard]] std::string TranslateForOp(const char* path, int mode);
  [[nodiscard]] std::string TranslateForOpWith(const char* path, int mode, int uriMode,
                                               bool cloud);
  [[nodiscard]] std::string SelectClientFSForAt(int dirfd, const char* path, int mode,
                                                bool virtualForm, ClientFS** fs);
  [[nodiscard]] CLOUDURI ParseCloudPath(const char* path);
  [[nodiscard]] bool SameCredentials(const char* path1, const char* path2);
  [[nodiscard]] bool RouteAllPaths();
  [[nodiscard]] int InterceptLocalWrites(const char* path) { return 0; }
  [[nodiscard]] bool IsWriteEnabled();
  [[nodiscard]] bool EnableTestFileSystems(bool enable);
  void EnableS3Schemes(bool enable);
  void EnableGcsSchemes(bool enable);
  void EnableAzureSchemes(bool enable);
  [[nodiscard]] bool TestLocalPath(ClientFS* local, const char* path, bool existence,
                                   bool second);
  [[nodiscard]] bool MatchPathList(const std::string& list, const char* path);
  [[nodiscard]] bool IsWriteSelectedPath(const char* path);
  // The file system of context-level operations: local until the first
  // routed selection, the aggregate from then on.
  [[nodiscard]] ClientFS* ActiveClientFS() const { return activeFS_.load(); }
  [[nodiscard]] SelectFullClientFSImpl& Selector() { return selector_; }
  [[nodiscard]] AggregateClientFS& Aggregate() { return aggregate_; }

  // ---- path translation (PathTranslation.cpp, CloudRootTests.cpp) ----
  [[nodiscard]] TranslatedPath ClassifyPath(const char* path, int mode);
  [[nodiscard]] TranslatedPath TranslatePath(const char* path, int mode);
  [[nodiscard]] TranslatedPath TranslatePathNoFdLink(const char* path, int mode);
  [[nodiscard]] TranslatedPath TranslateAtPath(int dirfd, const char* path,
                                               std::shared_ptr<HandleClientFile>* handle,
                                               int* flag);
  [[nodiscard]] TranslatedPath TranslateAtPathOrCwd(int dirfd, const char* path, bool routerForm,
                                                    int mode);
  [[nodiscard]] TranslatedPath TranslateDirfdPath(int dirfd, const char* path, int mode);
  [[nodiscard]] std::string ResolveAtPath(int dirfd, const char* path,
                                          std::shared_ptr<HandleClientFile>* handle);
  [[nodiscard]] std::string ProcSelfFdTarget(const char* path);
  [[nodiscard]] bool IsCloudRootPath(const std::string& p);
  [[nodiscard]] bool IsCloudRootPathForm(const std::string& p, bool localForm);
  [[nodiscard]] bool IsAboveCloudRoot(const std::string& p);
  [[nodiscard]] bool MatchCloudPath(const char* path, bool plainUri);
  [[nodiscard]] bool NoSymlinkHook(const char* text) { return false; }
  // The working-directory state that the working-directory code keeps;
  // set together, by one thread.
  void SetWorkingDirectoryState(const std::string& cloudCwd, const std::string& shownCwd,
                                const std::string& localCwd, bool atOrAboveRoot);
  // The local path the virtual root reports, without its leading "/"; ""
  // when there is none.
  void SetCloudRootLocal(const std::string& local) { cloudRootLocal_ = local; }
  // The cloudroot and cloudrootover options of rec reach the router: the
  // virtual root's name and mode (CloudRootOptions.cpp).
  void ApplyCloudRootOptions(const GlobalOptions& rec);
  [[nodiscard]] bool HasTwine() const { return twineManager_ != nullptr; }

  // ---- descriptor and handle tables (DescriptorTables.cpp) ----
  [[nodiscard]] std::shared_ptr<HandleClientFile> LookupHandle(int fd);
  [[nodiscard]] std::shared_ptr<HandleClientFile> FindHandle(int fd);
  [[nodiscard]] std::shared_ptr<HandleClientFile> LookupHandleForDup(int fd, int newFd);
  [[nodiscard]] std::shared_ptr<HandleClientFile> LookupFakingHandle(int fd);
  [[nodiscard]] std::shared_ptr<HandleClientFile> FindFakingHandle(int fd);
  // Whether fd is one of ours, by the bitmap (and the table above 1023).
  [[nodiscard]] bool IsOurs(int fd);
  [[nodiscard]] bool InstallHandle(int fd, const std::shared_ptr<HandleClientFile>& handle);
  // Takes ownership of a new handle; empty with EBADF for a stale one.
  [[nodiscard]] std::shared_ptr<HandleClientFile> RegisterNewHandle(
      std::unique_ptr<HandleClientFile> handle, int openFlags, const std::string& path,
      bool updateRegistry, bool checkSlot);
  [[nodiscard]] bool RenumberHandle(int oldFd, int newFd,
                                    const std::shared_ptr<HandleClientFile>& handle);
  [[nodiscard]] std::shared_ptr<HandleClientFile> DetachHandleForClose(int fd);
  // Locks fd's slot (not for a negative fd): 2 when the registry knows fd,
  // else the slot's state; a negative fd gives 1. The caller unlocks.
  [[nodiscard]] int LockFdSlotAndGetState(int fd);
  void UnlockFdSlot(int fd);
  // The close body, holding the slot lock, records that it closed a
  // descriptor that is not ours through this slot.
  void MarkFdSlotClosed(int fd);
  // The handle record's copy, or an empty record.
  [[nodiscard]] HandleRecord HandleRecordOf(const HandleClientFile* handle);
  [[nodiscard]] OpenPathRegistry& OpenPaths() { return *openPaths_; }
  [[nodiscard]] ClosingPaths& Closing() { return closingPaths_; }

  // ---- ownership and adoption (HandleAdoption.cpp) ----
  void AdoptInheritedHandle(int fd, int secondFd);
  [[nodiscard]] bool RefreshHandleOwnership(const std::shared_ptr<HandleClientFile>& handle,
                                            bool force);
  [[nodiscard]] bool HasRedirectedRecord(int fd);
  void TrackDupOfRedirectedFd(int fd, int newFd);
  void ForgetRedirectedFd(int fd);
  [[nodiscard]] RedirectedFiles& Redirected() { return *redirectedFiles_; }

  // ---- handle wrapping (HandleWrapping.cpp) ----
  [[nodiscard]] std::unique_ptr<HandleClientFile> WrapInFakeHandle(
      std::unique_ptr<ClientFile> file, int64_t positionHint, const std::string& routerPath,
      int openFlags);
  [[nodiscard]] std::shared_ptr<HandleClientFile> WrapAndRegisterHandle(
      std::unique_ptr<ClientFile> file, int64_t positionHint, const std::string& routerPath,
      int openFlags, const std::string& programPath);
  [[nodiscard]] std::unique_ptr<HandleClientFile> WrapHandleForOpen(
      std::unique_ptr<ClientFile> file, int64_t positionHint, const std::string& routerPath,
      int openFlags);

  // ---- open, sharing, close and descriptor I/O of handles (OpenBackend.cpp,
  //      HandleSharing.cpp, CloseBackend.cpp, HandleIO.cpp) ----
  // What the sharing step found: proceed false fails the open (errno set);
  // proceed true with no handle lets the open go on.
  struct ShareResult {
    std::shared_ptr<HandleClientFile> handle;
    bool proceed = true;
  };
  // A handle for an open of a routed path, registered under its own
  // descriptor, or empty with errno. raw: adoption of an inherited
  // descriptor (plain URI selection, no cloud switch).
  [[nodiscard]] std::shared_ptr<HandleClientFile> wrap_open(const char* path, int flags,
                                                            mode_t mode, bool raw);
  // query: only look for a handle of this process open on path that can
  // serve flags; otherwise share it for a new open (the caller holds the
  // path lock from then on: the open guard releases it).
  [[nodiscard]] ShareResult FindOpenHandleByPath(const std::string& path, int flags, bool query);
  [[nodiscard]] std::shared_ptr<HandleClientFile> ReuseKeptHandle(const std::string& path,
                                                                  int flags);
  [[nodiscard]] std::unique_ptr<HandleClientFile> CreateHandleObject(int flags, mode_t mode,
                                                                     const std::string& path,
                                                                     const std::string& pathText,
                                                                     bool nonLocal);
  // Puts newHandle in oldHandle's place under all of its descriptors.
  [[nodiscard]] bool ReplaceHandle(const std::shared_ptr<HandleClientFile>& oldHandle,
                                   const std::shared_ptr<HandleClientFile>& newHandle);
  // Close modes of CloseHandle (who closes, and what becomes of the kernel
  // descriptor).
  enum CloseMode : int {
    kCloseDescriptor = 0,  // close(): a duplicate is closed at once
    kCloseStream = 1,      // fclose of a duplicate: the C library closes it
    kCloseReplaced = 2,    // dup2/dup3 onto ours: the real call replaces it
    kCloseStreamOwn = 3,   // fclose of the handle's own descriptor
    kCloseVforkEnd = 4,    // the parent after vfork: untouched
  };
  // True when fd was ours and has been dealt with. *error (when given)
  // becomes EIO when the handle's final close failed (an upload it waited
  // for), else 0.
  [[nodiscard]] bool CloseHandle(int fd, int mode, int* error = nullptr);
  // The final close of a handle object: ClientFile::close's result.
  int CloseHandleObject(const std::shared_ptr<HandleClientFile>& handle);
  void MarkOpenHandlesUnlinked(const std::string& path, int flags);
  // The file that the handle's I/O back ends act on: the innermost file of
  // its wrapper chain.
  [[nodiscard]] static ClientFile* UnderlyingFile(HandleClientFile* handle);
  [[nodiscard]] int Truncate(const char* path, int64_t length);
  [[nodiscard]] int SyncHandle(const std::shared_ptr<HandleClientFile>& handle);
  [[nodiscard]] int FtruncateHandle(const std::shared_ptr<HandleClientFile>& handle,
                                    int64_t length);
  // posix_fallocate's answer: 0 or an error number; errno untouched.
  [[nodiscard]] int FallocateHandle(const std::shared_ptr<HandleClientFile>& handle,
                                    int64_t offset, int64_t length);
  [[nodiscard]] int Flock(const std::shared_ptr<HandleClientFile>& handle, int operation, int fd);
  // __tavo_ctl 0x4000: 0, or -1 when no back end serves the path.
  [[nodiscard]] int ControlPathLock(const char* path, int lock);
  // Stand-ins until the permission walk and the listing cache exist: the
  // walk allows everything, no listing is cached.
  [[nodiscard]] int CheckPathPermissions(const std::string& path, int access, ClientFS* fs,
                                         int follow, bool strict);
  void MarkParentListingsDirty(const std::string& path, int how);

  // ---- fork (ForkHandlers.cpp) ----
  // The pthread_atfork handlers: prepare, parent, child. fdTableMutex and
  // handleTableMutex are held from onFork_enter to the other two.
  void onFork_enter();
  void onFork_parentResume();
  void onFork_childStart();
  // forkPrepare on every distinct open file; the files it reached are the
  // ones that the child or parent walk then reaches.
  void ForkPrepareHandles();
  void ForkChildHandles(const std::shared_ptr<void>& contextRef);
  void ForkParentHandles();

 private:
  [[nodiscard]] std::shared_ptr<HandleClientFile> ShareCandidate(const std::string& path,
                                                                 int flags);
  [[nodiscard]] std::shared_ptr<HandleClientFile> TakeKept(const std::string& path);
  // Files handle under fd in the descriptor table (inserted or replaced)
  // and in its handle record, with the open's flags and path.
  void EnterHandle(int fd, const std::shared_ptr<HandleClientFile>& handle, int openFlags,
                   const std::string& path);
  void ParkOrClose(const std::shared_ptr<HandleClientFile>& handle, const std::string& path,
                   int openFlags, int* error);
  void Construct();
  void ReleaseHandles();  // shut-down steps shared by the exit step and the destructor
  [[nodiscard]] std::shared_ptr<HandleClientFile> FindLocked(int fd);
  [[nodiscard]] bool IsOurCloudFd(int fd);
  void SwitchToAggregate();
  [[nodiscard]] pid_t LockPid() const;

  Config config_;
  GlobalOptions* settings_;
  std::unique_ptr<GlobalOptions> ownSettings_;  // private instances only

  // Descriptor table: guarded by fdTableMutex_; the bitmap mirrors it.
  std::mutex fdTableMutex_;
  std::map<int, std::shared_ptr<HandleClientFile>> fdTable_;
  // Handle map, keyed by handle identity: guarded by handleTableMutex_.
  std::mutex handleTableMutex_;
  std::map<const HandleClientFile*, HandleRecord> handleTable_;
  ClosingPaths closingPaths_;

  SelectFullClientFSImpl selector_;
  AggregateClientFS aggregate_;
  ActivityStats stats_;
  std::atomic<ClientFS*> activeFS_;
  std::mutex firstUseMutex_;

  bool filePrefetch_ = true;
  std::unique_ptr<ReadAheadCacheSet> readAhead_;
  std::unique_ptr<RedirectedFiles> redirectedFiles_;

  // Kept-handle cache: keptByPath_, keptByTick_ and tickCounter_ guarded
  // by keptLock_.
  int keepTicks_ = 0;
  RWLock keptLock_;
  std::map<std::string, KeptHandle> keptByPath_;
  std::map<uint64_t, std::set<std::string>> keptByTick_;
  uint64_t tickCounter_ = 0;
  std::unique_ptr<PeriodicTimer> timer_;

  FdBitmap fdBitmap_;
  std::atomic<bool> exitDone_{false};

  // Working directory: written by one thread (chdir), read by any.
  std::string cloudCwd_;
  std::string shownCwd_;
  std::string localCwd_;
  bool cwdAtOrAboveRoot_ = false;
  std::string cloudRootLocal_;

  std::unique_ptr<OpenPathRegistry> openPaths_;
  std::unique_ptr<FdSlots> fdSlots_;
  // The files that got forkPrepare, kept until they get forkChild or
  // forkParent; touched only by the forking thread.
  std::vector<std::shared_ptr<HandleClientFile>> forkHandles_;

  void* twineManager_ = nullptr;
  void* fileLockManager_ = nullptr;
  std::string lockFolder_;
};
