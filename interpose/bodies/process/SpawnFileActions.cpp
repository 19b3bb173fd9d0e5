#include "interpose/bodies/process/SpawnFileActions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "interpose/bodies/descriptors/DescriptorControlBodies.h"
#include "interpose/bodies/descriptors/OpenBodies.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/exec/SpawnDescriptorMap.h"
#include "libc/RealFunctions.h"

namespace {

// The C library's record of one file action, in the order of its kinds.
enum ActionKind : int { kClose, kDup2, kOpen, kChdir, kFchdir, kClosefrom, kTcsetpgrp };

struct OneFd {
  int fd;
};
struct Dup2Args {
  int fd;
  int newFd;
};
struct OpenArgs {
  int fd;
  char* path;
  int flags;
  mode_t mode;
};
struct PathArgs {
  char* path;
};
struct LibcAction {
  int kind;
  union {
    OneFd close;
    Dup2Args dup2;
    OpenArgs open;
    PathArgs chdir;
    OneFd fchdir;
    OneFd closefrom;
    OneFd tcsetpgrp;
  } args;
};

std::span<const LibcAction> Entries(const posix_spawn_file_actions_t* actions) {
  if (actions->__used <= 0 || !actions->__actions) return {};
  return {reinterpret_cast<const LibcAction*>(actions->__actions), static_cast<size_t>(actions->__used)};
}

// Whether the C library lays its actions out as LibcAction: one action of
// each kind built through its own calls must read back as built.
bool CheckLayout() {
  posix_spawn_file_actions_t probe;
  if (posix_spawn_file_actions_init(&probe) != 0) return false;
  bool built = posix_spawn_file_actions_addclose(&probe, 11) == 0 &&
               posix_spawn_file_actions_adddup2(&probe, 12, 13) == 0 &&
               posix_spawn_file_actions_addopen(&probe, 14, "/probe-file", O_WRONLY | O_APPEND, 0640) == 0 &&
               posix_spawn_file_actions_addchdir_np(&probe, "/probe-dir") == 0 &&
               posix_spawn_file_actions_addfchdir_np(&probe, 15) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&probe, 16) == 0 &&
               posix_spawn_file_actions_addtcsetpgrp_np(&probe, 17) == 0;
  bool same = false;
  std::span<const LibcAction> e = Entries(&probe);
  if (built && e.size() == 7) {
    same = e[0].kind == kClose && e[0].args.close.fd == 11 && e[1].kind == kDup2 && e[1].args.dup2.fd == 12 &&
           e[1].args.dup2.newFd == 13 && e[2].kind == kOpen && e[2].args.open.fd == 14 &&
           e[2].args.open.path && std::strcmp(e[2].args.open.path, "/probe-file") == 0 &&
           e[2].args.open.flags == (O_WRONLY | O_APPEND) && e[2].args.open.mode == 0640 && e[3].kind == kChdir &&
           e[3].args.chdir.path && std::strcmp(e[3].args.chdir.path, "/probe-dir") == 0 && e[4].kind == kFchdir &&
           e[4].args.fchdir.fd == 15 && e[5].kind == kClosefrom && e[5].args.closefrom.fd == 16 &&
           e[6].kind == kTcsetpgrp && e[6].args.tcsetpgrp.fd == 17;
  }
  posix_spawn_file_actions_destroy(&probe);
  return same;
}

bool LayoutUnderstood() {
  static const bool understood = CheckLayout();
  return understood;
}

// Whether an open of path would succeed on a local file: the program's
// open tries the C library first and asks the context only when that
// fails; the child can make that local open itself.
bool OpensLocally(const char* path, int flags) {
  if (!path) return true;
  struct stat st {};
  if (real_stat(path, &st) == 0) return true;
  if (!(flags & O_CREAT)) return false;
  std::string folder(path);
  size_t slash = folder.find_last_of('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  return real_stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Adds a to out as the C library's own call would have made it.
int AddAction(posix_spawn_file_actions_t* out, const LibcAction& a) {
  switch (a.kind) {
    case kClose:
      return posix_spawn_file_actions_addclose(out, a.args.close.fd);
    case kDup2:
      return posix_spawn_file_actions_adddup2(out, a.args.dup2.fd, a.args.dup2.newFd);
    case kOpen:
      return posix_spawn_file_actions_addopen(out, a.args.open.fd, a.args.open.path,
                                              a.args.open.flags, a.args.open.mode);
    case kChdir:
      return posix_spawn_file_actions_addchdir_np(out, a.args.chdir.path);
    case kFchdir:
      return posix_spawn_file_actions_addfchdir_np(out, a.args.fchdir.fd);
    case kClosefrom:
      return posix_spawn_file_actions_addclosefrom_np(out, a.args.closefrom.fd);
    case kTcsetpgrp:
      return posix_spawn_file_actions_addtcsetpgrp_np(out, a.args.tcsetpgrp.fd);
    default:
      return EINVAL;
  }
}

bool Contains(const std::vector<int>& list, int fd) { return std::find(list.begin(), list.end(), fd) != list.end(); }

int HighestNamed(const LibcAction& a) {
  switch (a.kind) {
    case kDup2:
      return std::max(a.args.dup2.fd, a.args.dup2.newFd);
    case kChdir:
      return -1;
    default:
      return a.args.close.fd;  // every other kind names one descriptor first
  }
}

}  // namespace

SpawnFileActions::SpawnFileActions(AlternateFS* context, const posix_spawn_file_actions_t* actions)
    : context_(context), original_(actions) {}

SpawnFileActions::~SpawnFileActions() { posix_spawn_file_actions_destroy(&rebuilt_); }

const posix_spawn_file_actions_t* SpawnFileActions::Actions() const {
  return useRebuilt_ ? &rebuilt_ : original_;
}

int SpawnFileActions::FreeNumberAbove() const { return highestNamed_ + 1; }

int SpawnFileActions::OpenCloudPath(const char* path, int flags, mode_t mode, int* error) {
  {
    TranslatedPathHolder tp(context_->TranslatePath(path, 1));
    const bool contextFirst = context_->RouteAllPaths() || tp.get().RoutedAtOnce();
    if (!contextFirst && OpensLocally(tp.get().path, flags)) return -1;
  }
  // Opened as the program would open it; kept open across the export so
  // that its record is written, and closed on exec after it.
  tavo::RealOpenFn real = [](const char* p, int f, mode_t m) { return real_open(p, f, m); };
  int fd = tavo::OpenBody(context_, real, path, flags & ~O_CLOEXEC, mode);
  if (fd < 0) {
    *error = errno;
    return -2;
  }
  if (fd <= highestNamed_) {
    // An earlier action may replace a number the actions name before the
    // copy is made: ours lies above all of them.
    int moved = tavo::FcntlBody(context_, real_fcntl, fd, F_DUPFD, FreeNumberAbove());
    *error = errno;
    (void)tavo::CloseBody(context_, fd);
    if (moved == -1) return -2;
    fd = moved;
  }
  opened_.push_back(fd);
  return fd;
}

int SpawnFileActions::Prepare() {
  if (!context_ || !original_ || !LayoutUnderstood()) return 0;
  std::span<const LibcAction> entries = Entries(original_);
  bool copiesOrOpens = false;
  for (const LibcAction& a : entries) {
    if (a.kind < kClose || a.kind > kTcsetpgrp) return 0;
    highestNamed_ = std::max(highestNamed_, HighestNamed(a));
    copiesOrOpens = copiesOrOpens || a.kind == kDup2 || a.kind == kOpen;
  }
  if (!copiesOrOpens) return 0;
  if (posix_spawn_file_actions_init(&rebuilt_) != 0) return 0;
  // The child's descriptors as the actions leave them: which of ours each
  // number is a copy of (-1: none); a number not listed keeps ours.
  std::map<int, int> source;
  auto sourceOf = [&source](int fd) {
    auto it = source.find(fd);
    return it == source.end() ? fd : it->second;
  };
  bool movedDirectory = false;
  int added = 0;
  for (const LibcAction& a : entries) {
    switch (a.kind) {
      case kClose:
        source[a.args.close.fd] = -1;
        added = AddAction(&rebuilt_, a);
        break;
      case kDup2:
        source[a.args.dup2.newFd] = sourceOf(a.args.dup2.fd);
        added = AddAction(&rebuilt_, a);
        break;
      case kOpen: {
        const OpenArgs& o = a.args.open;
        int ours = -1;
        // After a change of directory a relative name is the child's to
        // resolve; a descriptor that closes on exec never reaches the program.
        if (!(o.flags & O_CLOEXEC) && !(movedDirectory && o.path[0] != '/')) {
          int error = 0;
          ours = OpenCloudPath(o.path, o.flags, o.mode, &error);
          if (ours == -2) {
            Finish(false);
            return error;
          }
        }
        source[o.fd] = ours;
        added = ours >= 0 ? posix_spawn_file_actions_adddup2(&rebuilt_, ours, o.fd)
                          : AddAction(&rebuilt_, a);
        break;
      }
      case kChdir:
      case kFchdir:
        movedDirectory = true;
        added = AddAction(&rebuilt_, a);
        break;
      case kClosefrom:
        for (auto& [fd, from] : source) {
          if (fd >= a.args.closefrom.fd) from = -1;
        }
        added = AddAction(&rebuilt_, a);
        break;
      case kTcsetpgrp:
        added = AddAction(&rebuilt_, a);
        break;
    }
    if (added != 0) {
      Finish(false);
      return added;
    }
  }
  std::map<int, int> copies;
  for (const auto& [fd, ours] : source) {
    if (ours < 0) continue;
    const bool opened = Contains(opened_, ours);
    if (!opened && !context_->LookupHandle(ours)) continue;  // not a cloud descriptor
    if (!opened && IsCloseOnExec(ours) && !Contains(closedOnExec_, ours)) closedOnExec_.push_back(ours);
    if (fd != ours) copies[fd] = ours;
  }
  if (!copies.empty()) entry_ = FormatSpawnDescriptorMap(getpid(), copies);
  useRebuilt_ = !opened_.empty();
  return 0;
}

void SpawnFileActions::KeepForExport() {
  for (int fd : closedOnExec_) SetCloseOnExec(fd, false);
}

void SpawnFileActions::AfterExport() {
  for (int fd : closedOnExec_) SetCloseOnExec(fd, true);
  for (int fd : opened_) SetCloseOnExec(fd, true);
}

void SpawnFileActions::Finish(bool started) {
  // Putting the exported descriptors back copies them, which clears the mark.
  for (int fd : closedOnExec_) SetCloseOnExec(fd, true);
  closedOnExec_.clear();
  for (int fd : opened_) {
    // The file was created (and truncated) and stored empty before the
    // program started; from then on it is the program's: our close must
    // not finish it over what the program writes.
    if (started) {
      if (auto handle = context_->FindHandle(fd)) handle->setState(kStateForeign);
    }
    (void)tavo::CloseBody(context_, fd);
  }
  opened_.clear();
}

int SpawnFileActions::RunFirst(const std::vector<std::pair<int, int>>& copies,
                               const std::string& cwd) {
  if (copies.empty() && cwd.empty()) return 0;
  if (!CanRunFirst()) return 0;
  const posix_spawn_file_actions_t* current = Actions();
  posix_spawn_file_actions_t combined;
  if (int error = posix_spawn_file_actions_init(&combined); error != 0) return error;
  int added = 0;
  for (const auto& [ours, number] : copies) {
    if (added == 0) added = posix_spawn_file_actions_adddup2(&combined, ours, number);
  }
  if (added == 0 && !cwd.empty()) added = posix_spawn_file_actions_addchdir_np(&combined, cwd.c_str());
  if (current) {
    for (const LibcAction& a : Entries(current)) {
      if (added == 0) added = AddAction(&combined, a);
    }
  }
  if (added != 0) {
    posix_spawn_file_actions_destroy(&combined);
    return added;
  }
  posix_spawn_file_actions_destroy(&rebuilt_);
  rebuilt_ = combined;
  useRebuilt_ = true;
  return 0;
}

bool SpawnFileActions::CanRunFirst() const { return !Actions() || LayoutUnderstood(); }
