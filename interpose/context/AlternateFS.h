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

#include <dirent.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "clientfs/AggregateClientFS.h"
#include "common/CloudUri.h"
#include "clientfs/HandleClientFile.h"
#include "clientfs/SelectClientFSImpl.h"
#include "common/GlobalOptions.h"
#include "common/RWLock.h"
#include "common/Statistics.h"
#include "interpose/context/PeriodicTimer.h"
#include "interpose/context/SpinWord.h"
#include "interpose/context/TwineConfiguration.h"
#include "interpose/context/descriptors/ClosingPaths.h"
#include "interpose/context/descriptors/FdBitmap.h"
#include "interpose/context/descriptors/OpenPathRegistry.h"
#include "interpose/context/descriptors/RedirectedFiles.h"
#include "interpose/context/readahead/ContextReadAhead.h"
#include "interpose/context/paths/PermissionWalk.h"
#include "interpose/context/paths/StatResultCache.h"
#include "interpose/context/paths/TranslatedPath.h"
#include "interpose/context/streams/StreamRegistry.h"

class RemoteClientFS;
struct CwdState;
class ContextDirectoryHost;
class DirectoryStreams;
class FtsHost;
class VirtualCwd;

// What ClientFS::setAttr applies; -1 fields stay unchanged.
using AttributeChange = NFSSetAttrib;

inline constexpr int kAtFdCwd = -100;

// The answer of a context service that leaves the call to the C library
// (the fcntl back end, the mount roots' local-path attribute).
inline constexpr int kNotHandled = -2;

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

// What is left to the closer of a descriptor number once the number is out
// of its handle's record and the open-path registry.
struct ForgottenNumber {
  std::string path;  // the handle's translated path; empty when it had no record
  bool last = false;  // the number was the handle's last: the handle is to close
  int openFlags = 0;  // the open's flags, when last
  OpenPathRegistry::Released registry;  // what the file's registry entry held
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
  // The file-lock manager, made on the first call (no lock manager hook,
  // or Twine: null). Made on demand so that a process that never locks a
  // cloud file neither resolves nor creates the lock folder.
  [[nodiscard]] void* FileLockManager();
  [[nodiscard]] ContextReadAhead* ReadAhead() const { return readAhead_.get(); }
  // A listing a program read through opendir or fdopendir, handed to the
  // caller's read-ahead cache.
  void PrefetchListing(const std::string& path, DirEntryList&& entries);

  // ---- back-end selection (OpSelection.cpp) ----
  // The translated path ("" when it cannot be translated) and its back
  // end; errno is kept, except that a walk failure of ELOOP,
  // ENAMETOOLONG or EACCES leaves that errno (see UnresolvedPathErrno).
  [[nodiscard]] std::string SelectClientFSForOp(const char* path, int mode, int uriMode,
                                                bool cloud, ClientFS** fs,
                                                int* resultFlags = nullptr);
  // What a call answers for a path that SelectClientFSForOp could not
  // translate, read from errno right after it: the walk's ELOOP,
  // ENAMETOOLONG or EACCES, ENOENT for anything else.
  [[nodiscard]] static int UnresolvedPathErrno();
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
  // Whether path names a migrated file of the Twine folder (its shadow
  // exists): mkdir must not make a folder under that name.
  [[nodiscard]] bool NamesMigratedTwineFile(const char* path);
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
  // Replaces the working-directory state as a whole (start-up, tests).
  void SetWorkingDirectoryState(const std::string& cloudCwd, const std::string& shownCwd,
                                const std::string& localCwd, bool atOrAboveRoot);
  // The local path the virtual root reports, without its leading "/"; ""
  // when there is none.
  void SetCloudRootLocal(const std::string& local) { cloudRootLocal_ = local; }
  // The cloudroot and cloudrootover options of rec reach the router: the
  // virtual root's name and mode (CloudRootOptions.cpp).
  void ApplyCloudRootOptions(const GlobalOptions& rec);
  // Maps the override folder `path` onto the location its
  // "user.lv.local_path" attribute names: a cloud location (directly or
  // once translated), or the virtual root or one of its ancestors. True
  // when a mapping was stored (CloudRootOverride.cpp).
  [[nodiscard]] bool ApplyCloudRootOverride(const std::string& path);
  // "/" + the virtual root's local path, else its name.
  [[nodiscard]] std::string CloudRootPath() const;
  // Twine folders from the settings or the folder's cookie; true when the
  // Twine hook took them over (TwineConfiguration.cpp).
  [[nodiscard]] bool ConfigureTwine();
  [[nodiscard]] bool HasTwine() const { return twineManager_ != nullptr; }

  // ---- directory streams, working directory, fts (ContextDirectories.cpp) ----
  // opendir, scandir, scandirat and the fts walk: dirfd -1 or AT_FDCWD for a
  // plain path; cloudPath: translation marked it cloud.
  [[nodiscard]] DIR* wrap_opendir(int dirfd, const char* path, bool cloudPath, uint8_t readFlag);
  [[nodiscard]] DIR* wrap_fdopendir(int fd);
  // readdir and the other stream calls on what the two above returned.
  [[nodiscard]] DirectoryStreams& Directories() { return *dirStreams_; }
  // Open streams on the directory of `path` (parent true) or on `path`
  // itself read it again at their next rewind; errno is kept.
  void MarkParentListingsDirty(const char* path, bool parent);
  // Drops the remembered stat of the folder holding `resolved`: a folder
  // made, removed or renamed in it changes its link count and times.
  void ForgetParentStat(const std::string& resolved);
  // The working directory (see VirtualCwd.h); readers keep their snapshot.
  [[nodiscard]] bool Chdir(const char* path, bool fromDescriptor, bool refresh);
  void RefreshCwd(bool relativeStep = false);
  int ApplyInheritedCwd(const char* text);
  [[nodiscard]] std::shared_ptr<const CwdState> Cwd() const;
  // The services the fts walk runs on.
  [[nodiscard]] FtsHost& Fts();
  // close_range and closefrom: the real call, then the table entries of
  // the descriptors it closed are dropped (without closing those numbers
  // again), so a later local open that reuses a number is not taken for a
  // cloud handle. CLOSE_RANGE_CLOEXEC closes nothing and drops nothing.
  int CloseRange(unsigned first, unsigned last, int flags);
  void Closefrom(int lowest);
  // The quick tests of the descriptor and stream calls that pass through,
  // lock-free and without a call: HoldsNoHandle is true when fd has
  // certainly no table entry (its bit is clear, or fd is -1 or AT_FDCWD),
  // the first answer of FindHandle; KnownForeign is true when in addition
  // fd has nothing to adopt, so that LookupHandle answers null without a
  // step of its own. False means "ask the table". They read what the
  // lookups read, so a descriptor that another thread makes ours is seen as
  // soon as a lookup would see it.
  [[nodiscard]] bool HoldsNoHandle(int fd) const { return fdBitmap_.Rejects(fd); }
  [[nodiscard]] bool KnownForeign(int fd) { return HoldsNoHandle(fd) && NothingToAdopt(fd); }

  // ---- descriptor and handle tables (DescriptorTables.cpp) ----
  // Adopts fd first when it is an inherited descriptor not yet checked.
  // The common answer (empty) is given inline, without a call.
  [[nodiscard]] std::shared_ptr<HandleClientFile> LookupHandle(int fd) {
    if (KnownForeign(fd)) return nullptr;
    return AdoptAndFindHandle(fd);
  }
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
  // The handle under fd; its entry goes when self (the caller's getpid())
  // owns it, and stays for a handle inherited through fork.
  [[nodiscard]] std::shared_ptr<HandleClientFile> DetachHandleForClose(int fd, pid_t self);
  // Locks fd's slot (not for a negative fd): 2 when the registry knows fd,
  // else the slot's state; a negative fd gives 1. The caller unlocks.
  [[nodiscard]] int LockFdSlotAndGetState(int fd);
  void UnlockFdSlot(int fd);
  // The close body, holding the slot lock, records that it closed a
  // descriptor that is not ours through this slot.
  void MarkFdSlotClosed(int fd);
  // close() of a descriptor that had no handle: under fd's slot lock, the
  // C library's close with the slot marked, or, when the registry knows fd
  // by then (a handle appeared meanwhile), the handle's close. close's
  // answer, errno set on failure.
  [[nodiscard]] int CloseUnderFdSlot(int fd);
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
  // Marks a number the C library just handed out checked and plain; one
  // that is so already (most local opens) costs two loads.
  void ForgetRedirectedFd(int fd) {
    if (!redirectedFiles_->QuickCheckedAndPlain(fd)) redirectedFiles_->MarkFdPlain(fd);
  }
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

  // ---- stat back ends (StatBackends.cpp) ----
  // flags: bit 0 do not follow a final link; 0x100 the path is relative to
  // an active faking directory handle. zeroOut gets 0 once the path has
  // resolved; resolvedOut the resolved path; fsOut the file system (null
  // for the virtual root). cacheFlag: in, a zero byte skips the open-handle
  // step; out, 1 when the answer came from statCache. checkPath runs the
  // permission walk first. 0 or -1 with errno.
  [[nodiscard]] int Stat(const char* path, struct stat* record, int flags, int* zeroOut = nullptr,
                         std::string* resolvedOut = nullptr, ClientFS** fsOut = nullptr,
                         uint8_t* cacheFlag = nullptr, bool checkPath = true);
  // Stat of a path its caller has classified already (classified, from
  // TranslatePath in classifyMode): the classification is not made again
  // where Stat's own could not differ from it.
  [[nodiscard]] int StatClassified(const char* path, const TranslatedPath& classified, int classifyMode,
                                   struct stat* record, int flags);
  // Stat's steps after its walk, for a path a walk has already resolved
  // (work, served by fs): the permission walk, the stat cache, open
  // handles, the back end. Arguments as for Stat; location, when given, is
  // fs's ParseUri(work), which the back end then does not make again.
  // cacheMissed: the caller has just found no stat-cache record for work,
  // so the cache is not asked again.
  [[nodiscard]] int StatWalked(const std::string& work, ClientFS* fs, struct stat* record, bool noFollow,
                               ClientFS** fsOut = nullptr, uint8_t* cacheFlag = nullptr,
                               bool checkPath = true, const CLOUDURI* location = nullptr,
                               bool cacheMissed = false);
  // fstat and fstatat: flags AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH. A
  // descriptor that is not ours gives -1 with errno untouched.
  [[nodiscard]] int Fstat(int fd, const char* path, struct stat* record, int flags);
  [[nodiscard]] StatResultCache& StatCache() { return statCache_; }
  // Device number that records of cloud objects report while non-zero.
  void SetCloudDevice(uint64_t device) { cloudDevice_ = device; }
  [[nodiscard]] uint64_t CloudDevice() const { return cloudDevice_; }

  // ---- permission walk of cloud paths (PermissionWalk.cpp) ----
  // 0 allowed (or nothing to check: a local back end, a missing component),
  // -1 refused with errno, -2 refused by the sticky rule for a directory.
  // targetWalked: a walk in the follow mode noFollow names already gave
  // path, so its last component is stat'ed without another walk.
  // targetOut: when not null, *targetFound tells whether the walk allowed
  // and found path itself, and then *targetOut holds its record.
  // targetOnly: path is an open descriptor's, which the kernel checks
  // without searching the folders above (its open did): only the target
  // itself decides.
  [[nodiscard]] int CheckPathPermissions(const std::string& path, int mode, ClientFS* fs,
                                         bool noFollow, bool strict, OwnershipRequest* request,
                                         bool targetWalked = false, struct stat* targetOut = nullptr,
                                         bool* targetFound = nullptr, bool targetOnly = false);

  // ---- attribute back ends (AttributeBackends.cpp, AccessBackend.cpp) ----
  // mode: 1 the path, following a final link; 0 not following; 2 the path
  // of an open handle.
  [[nodiscard]] ssize_t GetXattr(const char* path, const char* name, void* buffer, size_t size,
                                 int mode);
  [[nodiscard]] ssize_t ListXattr(const char* path, char* buffer, size_t size, int mode);
  // attr_list(3): cursor is the caller's four-word cursor.
  [[nodiscard]] int AttrList(const char* path, char* buffer, int size, int mode, bool userOnly,
                             uint32_t* cursor);
  [[nodiscard]] int SetXattr(const char* path, const char* name, const void* value, size_t size,
                             int flags, int mode);
  [[nodiscard]] int RemoveXattr(const char* path, const char* name, int mode);
  [[nodiscard]] int NoAttrCopyHook(const void*) { return 0; }
  [[nodiscard]] int SetAttributes(int dirfd, const char* path, AttributeChange change, int mode,
                                  int accessWord);
  // times: null (both now) or access and modification time, each with
  // UTIME_NOW / UTIME_OMIT honoured.
  [[nodiscard]] int Utimens(int fd, const char* path, const struct timespec* times, int mode);
  [[nodiscard]] int Chmod(int dirfd, const char* path, mode_t mode, int selMode);
  [[nodiscard]] int Chown(int dirfd, const char* path, uid_t uid, gid_t gid, int selMode);
  // mode: R_OK/W_OK/X_OK bits, 0 for existence. record, when given, is used
  // instead of a stat.
  [[nodiscard]] int Access(const char* path, int mode, int statFlags, bool checkPath,
                           bool effective, const struct stat* record = nullptr);

  // ---- namespace back ends (NamespaceBackends.cpp, RenameBackends.cpp, LinkBackends.cpp) ----
  [[nodiscard]] int Remove(int dirfd, const char* path, int flags);
  // True, with EEXIST, for the virtual root and its scheme directories.
  [[nodiscard]] bool MkdirAtVirtualRoot(const char* path);
  [[nodiscard]] int Mkdir(int dirfd, const char* path, mode_t mode);
  // flags: 0, or RENAME_NOREPLACE; anything else EINVAL.
  [[nodiscard]] int Rename(int oldDirfd, const char* from, int newDirfd, const char* to,
                           unsigned flags);
  [[nodiscard]] bool Link(int oldDirfd, const char* from, int newDirfd, const char* to,
                          int flags);
  [[nodiscard]] bool EmulateLinkByCopy(const std::string& from, const std::string& to, int kind);
  [[nodiscard]] bool Symlink(int dirfd, const char* target, const char* linkPath);
  // At most size bytes, no NUL added when the text fills the buffer.
  [[nodiscard]] ssize_t Readlink(const char* path, char* buffer, size_t size, bool faking);
  void RebaseLinkTarget(bool faking, const std::string& linkPath, std::string& target,
                        ClientFS* fs);
  // The canonical text, or "" on failure.
  [[nodiscard]] std::string Realpath(const char* path, ClientFS** fsOut = nullptr);

  // ---- copies (CopyBackends.cpp) ----
  // Copies the file at `from` to `to`: the back end's own copy for a whole
  // file between two cloud handles (or two paths with no handles), else,
  // with allowFallback, the destination file's copy from the source or
  // reading and writing. The handles may be null (the files are opened, the
  // destination exclusively); length -1 or -2 is the whole file; an offset
  // of -1 is the handle's position. Bytes copied, or -1 with errno
  // (EOPNOTSUPP: not done without fallback). A copy that fails removes the
  // destination that it created.
  [[nodiscard]] int64_t CopyWholeFile(const std::string& from, const std::string& to,
                                      bool allowFallback, HandleClientFile* fromHandle = nullptr,
                                      HandleClientFile* toHandle = nullptr, int64_t length = -2,
                                      int64_t fromOffset = -1, int64_t toOffset = -1);
  // Reads fromFile and writes toFile through a 16384-byte buffer: length
  // bytes, or with -1 or -2 to the end; offsets other than -1 position the
  // files first. Bytes written, or -1 with EIO for a failed (or empty)
  // read or write.
  [[nodiscard]] int64_t CopyByStreaming(ClientFile* fromFile, ClientFile* toFile, int64_t length,
                                        int64_t fromOffset, int64_t toOffset);
  // The back end's whole-object copy of two paths; direct: the paths are
  // already resolved. The back end's answer, or ENOENT.
  [[nodiscard]] int CopyPath(const std::string& from, const std::string& to, bool direct);
  // Exchanges the objects at a and b by three renames through b + ".swap",
  // undoing the done steps when one fails. 0 or the failing rename's -1.
  [[nodiscard]] int SwapPaths(const std::string& a, const std::string& b);

  // ---- file-system queries (FileSystemQueryBackends.cpp) ----
  // pathconf for _PC_NAME_MAX and _PC_PATH_MAX; -1 with errno unchanged for
  // any other name.
  [[nodiscard]] long Pathconf(const char* path, int name);
  // statvfs64, statvfs and statfs of cloud paths and the virtual root, and
  // fstatvfs64 and fstatfs of our descriptors, all with one set of figures:
  // the capacity settings in 65536-byte blocks and the back end's name
  // limit; statfs adds the type of a network file system. A descriptor
  // whose handle is a local file gets the kernel's answer for it. 0 or -1
  // with errno.
  [[nodiscard]] int Statvfs64(const char* path, struct statvfs64* record);
  [[nodiscard]] int Statvfs(const char* path, struct statvfs* record);
  [[nodiscard]] int Statfs(const char* path, struct statfs* record);
  [[nodiscard]] int Fstatvfs64(int fd, HandleClientFile& handle, struct statvfs64* record);
  [[nodiscard]] int Fstatfs(int fd, HandleClientFile& handle, struct statfs* record);

  // ---- open, sharing, close and descriptor I/O of handles (OpenBackends.cpp,
  //      HandleSharing.cpp, CloseBackends.cpp, HandleIO.cpp) ----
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
  // Each distinct handle open in this process (descriptors may share one)
  // that `keep` accepts, collected under the table's mutex so that the
  // caller acts on them outside it: a file's own steps may take its locks,
  // which are never taken inside a table mutex.
  [[nodiscard]] std::vector<std::shared_ptr<HandleClientFile>> OpenHandles(
      const std::function<bool(HandleClientFile&)>& keep = nullptr);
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
  // The fcntl commands routed to the context (FcntlBackends.cpp). previous:
  // the real call's result for the commands asked after it (F_DUPFD,
  // F_DUPFD_CLOEXEC), kNotHandled for those asked before. Answers the call's
  // result (errno set on -1), or kNotHandled: the caller makes the real call.
  // bufferSize: the bytes the path query may write at argument; a program's
  // own query promises kPathQueryBufferSize.
  static constexpr size_t kPathQueryBufferSize = 4096;
  [[nodiscard]] int Fcntl(int previous, int fd, int command, long argument,
                          size_t bufferSize = kPathQueryBufferSize);
  // __tavo_ctl 0x4000: 0, or -1 when no back end serves the path.
  [[nodiscard]] int ControlPathLock(const char* path, int lock);

  // ---- streams (interpose/bodies/streams/StreamOpenBodies.cpp) ----
  // The streams that the stream open interposers made.
  [[nodiscard]] StreamRegistry& Streams() { return streams_; }

  // ---- fork (ForkHandlers.cpp) ----
  // The pthread_atfork handlers: prepare, parent, child. The stream
  // registry's mutex, fdTableMutex and handleTableMutex are held from
  // onFork_enter to the other two.
  void onFork_enter();
  void onFork_parentResume();
  void onFork_childStart();
  // forkPrepare on every distinct open file; the files it reached are the
  // ones that the child or parent walk then reaches.
  void ForkPrepareHandles();
  void ForkChildHandles(const std::shared_ptr<void>& contextRef);
  void ForkParentHandles();

  // ---- exec, spawn and vfork (ExecSteps.cpp) ----
  // Before the real exec or spawn: every open file is flushed; for an exec
  // the upload engine and the back ends are also shut down (re-created on
  // demand should the exec fail). Nothing inside a vfork child.
  void PrepareForExec(bool inVforkChild, bool spawn);
  void FlushHandlesForExec();
  // Exports the cloud descriptors for a program whose environment is env
  // (null: environ), when that program will adopt them ("pipes" on).
  bool ExportHandlesForExec(char* const* env);
  // After a failed exec, and after a spawn: the files the export moved
  // onto placeholders are put back under their numbers.
  void RestoreExportedDescriptors();
  // The option text that started programs get after their TAVO_OPTIONS.
  [[nodiscard]] std::string GetChildOptionsString();
  // vfork: Begin before the call, PushParentPid in the child, End in the
  // parent once the child has exec'd or exited. End undoes exactly what
  // the child changed in the descriptor table (its kernel descriptors are
  // its own); changes that the parent's other threads made stay.
  void VforkBegin();
  void VforkPushParentPid() {}
  void VforkEnd();
  // True on a vfork child's thread, which runs on this process's memory.
  [[nodiscard]] bool InVforkChild() const;

 private:
  // The steps of AdoptInheritedHandle and CloseHandle past their quick
  // answers, out of line: every descriptor call of the program asks the
  // first, every close the second, and almost always for a descriptor with
  // nothing to adopt or no handle.
  void AdoptInheritedHandleChecked(int fd, int secondFd);
  // LookupHandle past its quick answer.
  [[nodiscard]] std::shared_ptr<HandleClientFile> AdoptAndFindHandle(int fd);
  // Whether fd has nothing to adopt: inherited files are off, or fd was
  // checked already and is not redirected.
  [[nodiscard]] bool NothingToAdopt(int fd) {
    return !settings_->pipes || redirectedFiles_->QuickCheckedAndPlain(fd);
  }
  [[nodiscard]] bool CloseFoundHandle(int fd, int mode, int* error,
                                      std::shared_ptr<HandleClientFile> handle);
  // Stat past its classification: p is the path as classified.
  [[nodiscard]] int StatTranslated(const char* p, struct stat* record, int flags, int* zeroOut,
                                   std::string* resolvedOut, ClientFS** fsOut, uint8_t* cacheFlag,
                                   bool checkPath);
  // Under fdTableMutex_, before a vfork child changes fd's table entry:
  // remembers the entry as the parent had it.
  void NoteVforkChildChange(int fd);
  void RestartTwineInChild();
  // setxattr of "TAVO:migrate" on the Twine root (a request to bring a
  // migrated file back, checked against the caller's effective ids): 0 or
  // -1 when it was one, 1 when the call is another.
  int ServeTwineMigrateRequest(const char* path, const char* name, const void* value, size_t size);
  // Twine set-up steps (TwineConfiguration.cpp).
  void ApplyTwineCookie(const char* cookie);
  [[nodiscard]] RemoteClientFS* TwineCloudFileSystem();
  [[nodiscard]] TwineConfiguration BuildTwineConfiguration(RemoteClientFS* cloud) const;
  [[nodiscard]] bool IsAtOrAboveCloudRoot(const std::string& path);
  void MapOverrideOntoRoot(const std::string& folder, const std::string& shown);
  // Takes out an entry a vfork child made, leaving the kernel descriptor.
  void ForgetVforkChildEntry(int fd, const std::shared_ptr<HandleClientFile>& handle);
  [[nodiscard]] std::shared_ptr<HandleClientFile> ShareCandidate(const std::string& path,
                                                                 int flags);
  // A handle open here on path for writing, or null.
  [[nodiscard]] std::shared_ptr<HandleClientFile> OpenWriterOf(const std::string& path);
  // Gives a cloud stat record of path what this process's opens of it say:
  // the inode number an open file keeps, and the size of an open writer.
  void AdoptOwnOpens(const std::string& path, struct stat* record);
  [[nodiscard]] std::shared_ptr<HandleClientFile> TakeKept(const std::string& path);
  // Files handle under fd in the descriptor table (inserted or replaced)
  // and in its handle record, with the open's flags and path.
  void EnterHandle(int fd, const std::shared_ptr<HandleClientFile>& handle, int openFlags,
                   const std::string& path);
  // Takes fd out of handle's record (the record goes with its last
  // number) and out of the open-path registry, once fd has left the
  // descriptor table.
  ForgottenNumber ForgetHandleRecords(int fd, const HandleClientFile* handle);
  // The file's last number closed: the hidden name a rename moved the file
  // to while it was open goes with it.
  void RemoveMovedAsideFile(const ForgottenNumber& gone);
  // Any close of fd, a descriptor of the file name, releases this
  // process's record locks on the file and drops fd's share of the flock
  // lock of the open whose own descriptor is handleFd, as the kernel does.
  void ReleaseLocksOfClosedFd(int fd, int handleFd, const std::string& name);
  // A number of handle's that the kernel has closed already (close_range,
  // closefrom, the closedir of an fdopendir stream) leaves the records as
  // close takes it out, and the handle's last number closes the handle.
  void ReleaseClosedNumber(int fd, const std::shared_ptr<HandleClientFile>& handle);
  // The last close of handle: parked in the kept-handle cache or closed.
  // ownNumber: the program has just closed the handle's own descriptor,
  // which stays open while the handle is parked (made close-on-exec).
  void ParkOrClose(const std::shared_ptr<HandleClientFile>& handle, const std::string& path,
                   int openFlags, int* error, bool ownNumber);
  void Construct();
  void ReleaseHandles();  // shut-down steps shared by the exit step and the destructor
  void StopNotifications();
  [[nodiscard]] std::shared_ptr<HandleClientFile> FindLocked(int fd);
  [[nodiscard]] bool IsOurCloudFd(int fd);
  void SwitchToAggregate();
  [[nodiscard]] pid_t LockPid() const;
  // The namespace back ends' resolution: the full path of (dirfd, path),
  // selected with strict URIs and no root paths when dirfd is a faking
  // handle (its name is already in router form).
  [[nodiscard]] std::string SelectForNamespace(int dirfd, const char* path, int mode,
                                               ClientFS** fs, int* walkFlags);
  [[nodiscard]] bool IsCloudFS(ClientFS* fs);
  // Handle records under `from` move to `to`; with also*, records under
  // *alsoFrom move to *alsoTo first (one pass, so no record moves twice).
  void RenameHandleRecords(const std::string& from, const std::string& to,
                           const std::string* alsoFrom, const std::string* alsoTo);
  // After a stored change of resolved's modification time: every handle of
  // this process open on it learns the time (ClientFile::timesSet).
  void NoteTimesOnOpenFiles(const std::string& resolved, const AttributeChange& change);
  // chown with both ids -1: only the lookup of a local name can fail.
  [[nodiscard]] int ChownNothing(int dirfd, const char* path, int selMode);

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
  std::unique_ptr<ContextReadAhead> readAhead_;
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

  std::string cloudRootLocal_;

  std::unique_ptr<OpenPathRegistry> openPaths_;
  std::unique_ptr<FdSlots> fdSlots_;
  // The files that got forkPrepare, kept until they get forkChild or
  // forkParent; touched only by the forking thread.
  std::vector<std::shared_ptr<HandleClientFile>> forkHandles_;

  void* twineManager_ = nullptr;

  // What an exec's export moved onto placeholders: (saved, replaced).
  std::vector<std::pair<int, int>> exportedMoves_;
  // The pending vfork: the parent's pid (0: none) and the table entries as
  // they were before the child first changed them. Reserved in VforkBegin,
  // so the child appends without allocating.
  struct VforkChange {
    int fd;
    std::shared_ptr<HandleClientFile> before;
  };
  std::atomic<pid_t> vforkParent_{0};
  std::vector<VforkChange> vforkChanges_;

  // Directory streams and the working directory; built last, so they go
  // first. The working directory is read on any thread while chdir
  // changes it: through snapshots only (VirtualCwd).
  friend class ContextDirectoryHost;
  void ConstructDirectories();
  // Closes a listing's descriptor: its handle leaves the tables, or the
  // real close for a kernel descriptor.
  int CloseDirectoryFd(int fd);
  // Drops fd's table entries after the kernel descriptor is gone and
  // releases the locks that its close releases. handleFd is the handle's
  // own descriptor as it was while fd was open: close_range clears it.
  void ForgetClosedFd(int fd, int handleFd);
  void ForgetClosedRange(unsigned first, unsigned last);
  std::unique_ptr<ContextDirectoryHost> dirHost_;
  std::unique_ptr<VirtualCwd> cwd_;
  std::unique_ptr<DirectoryStreams> dirStreams_;
  // Set once by FileLockManager() under lockManagerMaking_; read without it.
  std::atomic<void*> fileLockManager_{nullptr};
  SpinWord lockManagerMaking_;  // a fork child starts with it free

  StatResultCache statCache_;
  uint64_t cloudDevice_ = 0;  // set by the cloud-root override and Twine set-up
  StreamRegistry streams_;
};

// The "pipes" setting that a program started with env will have: env's
// TAVO_OPTIONS (the first one), else its last ZimraViewMode, else the
// defaults. A null env means environ; without either, this process's own.
[[nodiscard]] bool ParseChildOptions(char* const* env, bool ownSetting);

