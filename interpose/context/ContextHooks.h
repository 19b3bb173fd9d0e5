// ContextHooks: the context's calls into subsystems that are built apart
// from it (cache tiers, notifications, upload engine, file locks, Twine,
// the exec and fork redirection registry, file kinds those subsystems
// define). Each entry is null until its owner installs it, once, at
// start-up before the context is built; a null entry stands for "that
// subsystem is absent": the call does nothing and queries answer no.
// Process-wide, no lock: install before use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

class AlternateFS;
class ClientFile;
class HandleClientFile;
class RemoteClientFS;
struct GlobalOptions;
struct TwineConfiguration;
struct flock;

// The shared store's answer on a file this process exported to a program
// it started.
enum class ExportedFileOwner {
  kOurs,       // nobody took it over
  kTakenOver,  // a program it was handed to writes it now
  kOursAgain,  // it was taken over, and every process it was handed to has ended
};

struct ContextHooks {
  // Cache tiers: process-wide objects made at start-up, destroyed at exit
  // (the destroy step writes the cache statistics report).
  void (*createCacheTiers)() = nullptr;
  void (*destroyCacheTiers)() = nullptr;
  // Before the file systems shut down: the pinning engine's background
  // fetches and folder walks use them.
  void (*stopPinning)() = nullptr;
  // Before an exec: the disk cache's records still queued are written (a
  // closed file's last ranges wait there for the flush thread).
  void (*flushCacheRecords)() = nullptr;
  void (*setDownloadChunkSize)(uint64_t bytes) = nullptr;

  // Notifications: configuration load (creates what it needs on demand)
  // and teardown.
  void (*loadNotificationConfig)() = nullptr;
  void (*destroyNotifications)() = nullptr;
  // In a fork child: the monitor and hub again, an empty sync-info cache.
  void (*notificationsInChild)() = nullptr;

  // Upload engine: finishes the uploads still running.
  void (*destroyUploads)() = nullptr;

  // File locks: an opaque manager. mode 2: in-process tables and lock
  // files; 1: lock files only.
  void* (*createFileLockManager)(int mode, const std::string& folder, bool mounted) = nullptr;
  void (*destroyFileLockManager)(void* manager) = nullptr;  // shuts down, then frees
  // In a fork child: the manager drops the parent's in-process state.
  void (*resetFileLocksInChild)(void* manager) = nullptr;
  void (*fileLockOnDup)(void* manager, pid_t pid, int handleFd, int fd,
                        const std::string& name) = nullptr;
  // The last step of a descriptor's close, and flock on a descriptor of ours.
  void (*fileLockOnClose)(void* manager, pid_t pid, int handleFd, int fd,
                          const std::string& name) = nullptr;
  int (*fileLockFlock)(void* manager, pid_t pid, int handleFd, const std::string& name,
                       int operation, int fd, int accessMode) = nullptr;
  // fcntl record locks (F_GETLK, F_SETLK, F_SETLKW and the OFD forms) on a
  // descriptor of ours: position and size are the handle's, lock is the
  // caller's record (F_GETLK writes its answer there). 0 or -1 with errno;
  // may block for F_SETLKW, with no context lock held.
  int (*fileLockRecord)(void* manager, pid_t pid, const std::string& name, int handleFd, int fd,
                        int64_t position, int64_t size, int accessMode, int command,
                        struct flock* lock) = nullptr;

  // Twine folders: builds the synchroniser from the record, defines the
  // folder pair in the context's router, puts the Twine back end in the
  // router's local slot and starts it; answers the opaque manager, or null
  // when Twine stays off.
  void* (*startTwine)(AlternateFS& context, const TwineConfiguration& record) = nullptr;
  void (*stopTwine)(void* manager) = nullptr;  // stops, then frees

  // Command-line URI rewriting for configured programs, with the context
  // being built (not yet the process's context).
  void (*rewriteUriArguments)(AlternateFS& context) = nullptr;
  // The copy-formats decision over the process's options (the copy
  // programs); true routes every path to the context.
  bool (*applyViewModeFormats)(GlobalOptions& options) = nullptr;

  // File kinds defined by other subsystems.
  bool (*isCachedWriterFile)(ClientFile* file) = nullptr;
  bool (*isTwineFile)(ClientFile* file) = nullptr;
  // A decompressing view: the file it decompresses, or null.
  ClientFile* (*decompressedSource)(ClientFile* file) = nullptr;

  // The open back end, for re-opening a descriptor inherited across exec
  // (raw open: no sharing, no kept handles). Empty with errno on failure.
  std::shared_ptr<HandleClientFile> (*openForAdoption)(AlternateFS& context,
                                                       const std::string& path, int flags,
                                                       mode_t mode) = nullptr;
  // The shared store's answer to "is this exported file still ours?".
  ExportedFileOwner (*checkHandleOwnerRecord)(int fd, const std::string& name) = nullptr;
  // The process id used as owner of handles and locks; null means getpid.
  pid_t (*lockPidSource)() = nullptr;
  // Once the cloud engine is loaded: the fork child's first step for the
  // engine's own function-local statics (set by the engine's loader).
  void (*clearEngineStaticsInChild)() = nullptr;
};

[[nodiscard]] ContextHooks& GetContextHooks();
