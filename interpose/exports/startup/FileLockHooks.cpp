// Installs the file-lock manager behind the context's lock hooks, before
// the context is built (priority 210): flock, record locks and their
// release at close, duplication, fork and exit.
#include <string>

#include "interpose/context/ContextHooks.h"
#include "locks/FileLockManager.h"

namespace {

FileLockManager* Manager(void* manager) { return static_cast<FileLockManager*>(manager); }

__attribute__((constructor(206))) void InstallFileLockHooks() {
  ContextHooks& hooks = GetContextHooks();
  hooks.createFileLockManager = [](int mode, const std::string& folder, bool mounted) -> void* {
    // An empty folder is one the user's private lock folder could not be
    // made in: every lock-file request then fails (EINVAL and the log
    // line) rather than falling back to a folder others can write.
    return new FileLockManager(static_cast<FileLockMode>(mode),
                               folder.empty() ? std::string("/dev/null/") : folder, mounted);
  };
  hooks.destroyFileLockManager = [](void* manager) { delete Manager(manager); };
  hooks.resetFileLocksInChild = [](void* manager) { Manager(manager)->onForkChild(); };
  hooks.fileLockOnDup = [](void* manager, pid_t pid, int handleFd, int fd,
                           const std::string& name) {
    Manager(manager)->onDup(pid, handleFd, fd, name);
  };
  hooks.fileLockOnClose = [](void* manager, pid_t pid, int handleFd, int fd,
                             const std::string& name) {
    Manager(manager)->onClose(pid, handleFd, fd, name);
  };
  hooks.fileLockFlock = [](void* manager, pid_t pid, int handleFd, const std::string& name,
                           int operation, int fd, int) {
    return Manager(manager)->flock(pid, handleFd, name, operation, fd);
  };
  hooks.fileLockRecord = [](void* manager, pid_t pid, const std::string& name, int handleFd, int,
                            int64_t position, int64_t size, int accessMode, int command,
                            struct flock* lock) {
    return Manager(manager)->posix_lock(pid, name, handleFd, position, size, accessMode, command,
                                        lock);
  };
}

}  // namespace
