#include "interpose/ptrace/InheritedDescriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "clientfs/HandleClientFile.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/directories/VirtualCwd.h"
#include "interpose/ptrace/FuseMount.h"
#include "interpose/ptrace/MountFolder.h"
#include "interpose/ptrace/PathRedirect.h"
#include "libc/RealFunctions.h"

namespace {

struct Inherited {
  int fd;
  std::string path;  // the mount's path of the file
  int flags;
  int64_t offset;
};

struct InheritedState {
  std::vector<Inherited> descriptors;
  std::string cwd;  // the mount's path of the cloud directory, or ""
  std::shared_ptr<FuseMountLifetime> mount;
  bool collected = false;
};

// Filled by the launching thread before the fork, read by the child that
// execs; the exec path runs one at a time in a process.
InheritedState& State() {
  static InheritedState state;
  return state;
}

std::string MountPathOf(const std::string& cloudPath) {
  return PrependMount(CanonicalPath(cloudPath, false));
}

// The process's cloud descriptors that a program it starts keeps (not
// closed on exec) and its cloud directory, in the mount's names, with the
// mount taken; collected stays false when there are none or no mount.
InheritedState Collect(AlternateFS* context) {
  InheritedState state;
  if (!context) return state;
  std::shared_ptr<const CwdState> cwd = context->Cwd();
  const bool cloudCwd = cwd && !cwd->cloudCwd.empty();
  // Only descriptors the context knows carry over: a process with no cloud
  // file open (the common start of a static program) reads no folder.
  if (!cloudCwd && context->OpenHandles().empty()) return state;
  DIR* dir = real_opendir("/proc/self/fd/");
  if (!dir) return state;
  std::vector<std::pair<int, std::shared_ptr<HandleClientFile>>> handles;
  while (dirent* entry = real_readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd == dirfd(dir)) continue;
    // The table first: a descriptor that is not ours costs no system call.
    std::shared_ptr<HandleClientFile> handle = context->FindHandle(fd);
    if (handle && !IsCloseOnExec(fd)) handles.emplace_back(fd, std::move(handle));
  }
  real_closedir(dir);
  if (handles.empty() && !cloudCwd) return state;

  if (MountFolderPath().empty())
    SetMountAt(MountFolderText(GetGlobalOptions().primary.staticPath, GetEnv("TMPDIR")), 2703);
  std::shared_ptr<FuseMountLifetime> mount = AcquireFuseMount();
  if (!mount || !mount->Mounted()) {
    for (const auto& [fd, handle] : handles) {
      CloudLogPrintf(5, "static program: descriptor %d (%s) stays a placeholder: no mount", fd,
                     handle->name().c_str());
    }
    return state;
  }
  state.mount = std::move(mount);
  state.collected = true;
  for (const auto& [fd, handle] : handles) {
    state.descriptors.push_back(
        {fd, MountPathOf(handle->name()), handle->openFlags(), handle->lseek(0, SEEK_CUR)});
  }
  if (cloudCwd) state.cwd = MountPathOf(cwd->cloudCwd);
  return state;
}

// The mount's file of item, opened with extraFlags and placed as the
// program had it (writers at the end, as adoption puts them); -1 when it
// cannot be opened, logged.
int OpenMountCopy(const Inherited& item, int extraFlags) {
  // Only the access mode and appending carry over: the file exists, and
  // its contents must stay.
  const int flags = item.flags & (O_ACCMODE | O_APPEND);
  int opened = real_open(item.path.c_str(), flags | extraFlags, 0);
  if (opened < 0) {
    CloudLogPrintf(5, "static program: descriptor %d stays a placeholder: %s not opened", item.fd,
                   item.path.c_str());
    return -1;
  }
  const bool writer = (flags & O_ACCMODE) != O_RDONLY;
  (void)real_lseek(opened, writer ? 0 : item.offset, writer ? SEEK_END : SEEK_SET);
  return opened;
}

}  // namespace

void CollectInheritedForStatic(AlternateFS* context) { State() = Collect(context); }

void ApplyInheritedForStatic() {
  InheritedState& state = State();
  if (!state.collected) return;
  for (const Inherited& item : state.descriptors) {
    int opened = OpenMountCopy(item, 0);
    if (opened >= 0 && opened != item.fd) {
      (void)real_dup2(opened, item.fd);
      (void)real_close(opened);
    }
  }
  if (!state.cwd.empty()) (void)real_chdir(state.cwd.c_str());
}

InheritedForSpawn OpenInheritedForSpawn(AlternateFS* context) {
  InheritedState state = Collect(context);
  InheritedForSpawn out;
  if (!state.collected) return out;
  for (const Inherited& item : state.descriptors) {
    int opened = OpenMountCopy(item, O_CLOEXEC);
    if (opened >= 0) out.copies.emplace_back(opened, item.fd);
  }
  out.cwd = std::move(state.cwd);
  out.mount = std::move(state.mount);
  return out;
}

void InheritedForSpawn::CloseCopies() {
  for (const auto& copy : copies) (void)real_close(copy.first);
  copies.clear();
}

void ReleaseInheritedMount() { State().mount.reset(); }
