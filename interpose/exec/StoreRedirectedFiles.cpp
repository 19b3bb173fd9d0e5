#include "interpose/exec/StoreRedirectedFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clientfs/HandleClientFile.h"
#include "clientfs/PlaceholderFd.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/SharePersist/SpRecordTracking.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/ContextHooks.h"
#include "interpose/exec/SpRedirection.h"
#include "interpose/exec/SpawnDescriptorMap.h"
#include "libc/RealFunctions.h"

namespace {

constexpr int kAtFdCwdNumber = -100;
constexpr int kReopenMode = 0777;

// Run between a check's first read of the redirected mark and its read of
// the checked mark; null outside tests.
std::atomic<void (*)(int)> g_checkWindowHook{nullptr};

bool InBitmap(int fd) { return fd >= 0 && fd < RedirectedFdState::kBitmapFds; }

RedirectedFileInfo InfoFrom(const SpRedirection* record, int fd, int recordFd, int pid) {
  RedirectedFileInfo info;
  info.fd = fd;
  info.recordFd = recordFd;
  info.pid = pid;
  info.flags = record->openFlags;
  if (record->TakenOver()) {
    // Someone else writes the file now: never truncate or create it anew,
    // and write behind what they wrote.
    info.flags = (info.flags & ~(O_TRUNC | O_EXCL | O_APPEND)) | O_APPEND;
  }
  info.mode = record->mode;
  info.path = record->path;
  return info;
}

// The fields of a record fetched for writing that the export decides on;
// copied out at once, since a later write in the session may move it.
struct Seen {
  bool matches = false;
  int children = 0;
  bool takenOver = false;
};

Seen Look(WriteSession& session, const SpKey128& key, const std::string& path) {
  const SpRedirection* r = GetRedirectionForWrite(session, key);
  if (!r || !r->PathIs(path)) return {};
  return {true, r->ChildCount(), r->TakenOver()};
}

bool IsFull(const Seen& seen) { return seen.children >= kRedirectionMaxChildren; }

// Whether the process of a record below record is alive: the programs the
// file was handed to, and those they handed it on to. The depth bounds a
// damaged tree's walk.
bool TreeHasLiveProcess(const SpRedirection* record, int depth) {
  constexpr int kMaxDepth = 16;
  const int count = std::min(record->ChildCount(), kRedirectionMaxChildren);
  for (int i = 0; i < count; ++i) {
    if (record->children[i].IsZero()) continue;
    RedirectionRef child = GetRedirectionRecord(record->children[i]);
    if (!child.record) continue;
    if (IsProcessAlive(child.record->pid)) return true;
    if (depth < kMaxDepth && TreeHasLiveProcess(child.record, depth + 1)) return true;
  }
  return false;
}

// Moves fd onto the placeholder and keeps its open file reachable through
// a close-on-exec duplicate, so the new image inherits the placeholder
// only (and a failed exec can put the file back).
// A handle's own descriptor that this walk moved onto the placeholder: its
// record was written with the handle's.
bool IsMovedByExport(const std::map<int, int>& saved, int fd) {
  for (const auto& [keptAs, original] : saved) {
    if (original == fd) return true;
  }
  return false;
}

void MoveOntoPlaceholder(int fd, int placeholder, std::map<int, int>& saved) {
  if (IsMovedByExport(saved, fd)) return;  // moved already, as another descriptor's master
  int keep = real_fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (keep == -1) return;
  saved[keep] = fd;
  (void)real_dup2(placeholder, fd);
}

}  // namespace

void RedirectedFdState::CopyFrom(const RedirectedFdState& other) {
  for (int i = 0; i < kWords; ++i) {
    checked[i].store(other.checked[i].load(std::memory_order_acquire), std::memory_order_release);
    redirected[i].store(other.redirected[i].load(std::memory_order_acquire),
                        std::memory_order_release);
  }
  checkedOverflow = other.checkedOverflow;
  redirectedOverflow = other.redirectedOverflow;
  links = other.links;
  adopted = other.adopted;
}

StoreRedirectedFiles::StoreRedirectedFiles() {
  PublishMarks(state_.checked, state_.redirected, 0, RedirectedFdState::kBitmapFds);
  ownerPids_.push_back(getpid());
  // A program that posix_spawn started finds what its parent exported
  // under the parent's id: the spawning process stays the same process.
  pid_t parent = getppid();
  if (parent > 1) ownerPids_.push_back(parent);
  spawnParent_ = parent;
  spawnCopies_ = ParseSpawnDescriptorMap(GetEnv(kSpawnDescriptorMapName), parent);
}

int StoreRedirectedFiles::NumberUnder(int pid, int fd) const {
  if (pid != spawnParent_) return fd;
  auto copy = spawnCopies_.find(fd);
  return copy == spawnCopies_.end() ? fd : copy->second;
}

bool StoreRedirectedFiles::SetMark(std::atomic<uint64_t>* bits, std::set<int>& overflow, int fd) {
  if (InBitmap(fd)) {
    uint64_t bit = uint64_t{1} << (fd % 64);
    return (bits[fd / 64].fetch_or(bit, std::memory_order_acq_rel) & bit) == 0;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  return overflow.insert(fd).second;
}

void StoreRedirectedFiles::ClearMark(std::atomic<uint64_t>* bits, std::set<int>& overflow,
                                     int fd) {
  if (InBitmap(fd)) {
    bits[fd / 64].fetch_and(~(uint64_t{1} << (fd % 64)), std::memory_order_acq_rel);
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  overflow.erase(fd);
}

bool StoreRedirectedFiles::HasMark(const std::atomic<uint64_t>* bits,
                                   const std::set<int>& overflow, int fd) {
  if (InBitmap(fd)) {
    return (bits[fd / 64].load(std::memory_order_acquire) >> (fd % 64)) & 1;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  return overflow.count(fd) != 0;
}

bool StoreRedirectedFiles::MarkFd(int fd) {
  if (fd == -1 || fd == kAtFdCwdNumber) return false;
  return SetMark(state_.checked, state_.checkedOverflow, fd);
}

void StoreRedirectedFiles::MarkFdQuiet(int fd) {
  if (fd != -1) (void)SetMark(state_.checked, state_.checkedOverflow, fd);
}

void StoreRedirectedFiles::MarkFdRedirected(int fd) {
  if (fd != -1) (void)SetMark(state_.redirected, state_.redirectedOverflow, fd);
}

void StoreRedirectedFiles::UnmarkFdRedirected(int fd) {
  if (fd != -1) ClearMark(state_.redirected, state_.redirectedOverflow, fd);
}

bool StoreRedirectedFiles::IsFdRedirected(int fd) {
  return fd != -1 && HasMark(state_.redirected, state_.redirectedOverflow, fd);
}

bool StoreRedirectedFiles::CheckedAndPlain(int fd) {
  // Outside the bitmap the marks sit behind the mutex: the full check.
  if (!InBitmap(fd)) return false;
  uint64_t bit = uint64_t{1} << (fd % 64);
  return (state_.checked[fd / 64].load(std::memory_order_acquire) & bit) != 0 &&
         (state_.redirected[fd / 64].load(std::memory_order_acquire) & bit) == 0;
}

bool StoreRedirectedFiles::CheckedBefore(int fd, bool* redirected) {
  if (IsFdRedirected(fd)) {
    *redirected = true;
    return true;
  }
  *redirected = false;
  if (fd == -1 || fd == kAtFdCwdNumber) return true;
  if (void (*hook)(int) = g_checkWindowHook.load(std::memory_order_relaxed)) hook(fd);
  if (!HasMark(state_.checked, state_.checkedOverflow, fd)) return false;
  // Another thread may have checked fd since the first read: it marks a
  // placeholder redirected before checked, so once the checked mark is
  // seen (acquire) the redirected mark read again is the check's answer.
  *redirected = IsFdRedirected(fd);
  return true;
}

bool StoreRedirectedFiles::CheckFdRedirected(int fd) {
  bool redirected = false;
  if (CheckedBefore(fd, &redirected)) return redirected;
  // A placeholder is marked redirected before it is marked checked: a
  // check on another thread that finds the checked mark must find the
  // redirected one too, or it would take the placeholder for a plain
  // descriptor. Two first checks at once both test and mark alike.
  bool placeholder = IsDevNullPlaceholderFd(fd);
  if (placeholder) MarkFdRedirected(fd);
  MarkFdQuiet(fd);
  return placeholder;
}

bool StoreRedirectedFiles::PeekFdRedirected(int fd) {
  bool redirected = false;
  if (CheckedBefore(fd, &redirected)) return redirected;
  if (!IsDevNullPlaceholderFd(fd)) return false;
  MarkFdRedirected(fd);
  return true;
}

void SetCheckWindowHookForTesting(void (*hook)(int fd)) {
  g_checkWindowHook.store(hook, std::memory_order_relaxed);
}

void StoreRedirectedFiles::LinkFd(int fd, int newFd) {
  if (newFd == -1) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    state_.links[newFd] = fd;
  }
  (void)MarkFd(newFd);
  UnmarkFdRedirected(newFd);
}

int StoreRedirectedFiles::ResolveLinkedFd(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::set<int> visited{fd};
  int current = fd;
  for (auto it = state_.links.find(current); it != state_.links.end();
       it = state_.links.find(current)) {
    if (!visited.insert(it->second).second) break;
    current = it->second;
  }
  return current;
}

void StoreRedirectedFiles::AddAdoptedFd(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  state_.adopted.insert(fd);
}

RedirectedFileInfo StoreRedirectedFiles::FindRedirectRecord(int fd) {
  if (ownerPids_.empty()) ownerPids_.push_back(getpid());
  auto lookUnder = [this](int asked, int number) -> RedirectedFileInfo {
    for (int pid : ownerPids_) {
      const int recordFd = NumberUnder(pid, number);
      RedirectionRef ref = GetRedirectionRecord(SpRedirection::Key(pid, recordFd));
      if (ref.record) return InfoFrom(ref.record, asked, recordFd, pid);
    }
    return {};
  };
  // A copy this process made refers to the file of the descriptor it was
  // made from; a record under its own number belongs to whatever the
  // number held before (a shell's "2>&1" in a program whose parent had a
  // cloud file as its standard error).
  int root = ResolveLinkedFd(fd);
  if (root != fd && root != -1) {
    RedirectedFileInfo info = lookUnder(fd, root);
    if (info.fd != -1) return info;
  }
  return lookUnder(fd, fd);
}

RedirectedFileInfo StoreRedirectedFiles::FindRecordForAdopt(int fd, AlternateFS& context) {
  std::shared_ptr<HandleClientFile> handle = context.FindHandle(fd);
  if (handle && handle->fd() != -1) return {};
  return CheckFdRedirected(fd) ? FindRedirectRecord(fd) : RedirectedFileInfo{};
}

RedirectedFileInfo StoreRedirectedFiles::FindRecordForFd(int fd, AlternateFS* context) {
  if (context) {
    std::shared_ptr<HandleClientFile> handle = context->FindHandle(fd);
    if (handle && handle->fd() != -1) return {};
  }
  return PeekFdRedirected(fd) ? FindRedirectRecord(fd) : RedirectedFileInfo{};
}

void StoreRedirectedFiles::RedirectedFileHasNewOwner(int fd, const std::string& path) {
  SharePersist* store = RedirectionStore();
  if (!store) return;
  const bool tracked = IsTrackedPath(path.c_str());
  auto track = [tracked](const char* format, auto... args) {
    if (tracked) CloudLogPrintf(LOG_DEBUG, format, args...);
  };
  // A spawned or forked program adopted its parent's record: its own
  // record, listed under that one, tells the parent who took the file over
  // and when that program has ended.
  if (!GetRedirectionRecord(SpRedirection::Key(getpid(), fd)).record &&
      !GetRedirectionRecord(SpRedirection::Key(getpid(), ResolveLinkedFd(fd))).record) {
    ExportInherited(fd);
  }
  WriteSession session = store->BeginWriteSession(1, "RedirectedFiles::RedirectedFileHasNewOwner");
  SpRedirection* rec = GetRedirectionForWrite(session, SpRedirection::Key(getpid(), fd));
  if (!rec) {
    int root = ResolveLinkedFd(fd);
    if (root == 0 || root == fd) return;
    rec = GetRedirectionForWrite(session, SpRedirection::Key(getpid(), root));
    if (!rec || !rec->PathIs(path)) {
      track("Tracking item %s When RedirectedFileHasNewOwner fh %i not known", path.c_str(), fd);
      return;
    }
  }
  track("Tracking item %s When RedirectedFileHasNewOwner fh %i found in DB ", path.c_str(), fd);
  rec->SetTakenOver();
  SpKey128 key = rec->parentKey;
  while (!key.IsZero()) {
    SpRedirection* parent = GetRedirectionForWrite(session, key);
    if (!parent) {
      track("Tracking item %s When RedirectedFileHasNewOwner fh %i parent not known", path.c_str(),
            fd);
      break;
    }
    SpKey128 next = parent->parentKey;
    if (!IsProcessAlive(parent->pid)) {
      track("Tracking item %s When RedirectedFileHasNewOwner fh %i parent process %i killed - "
            "deleting tree",
            path.c_str(), parent->fd, parent->pid);
      DeleteRecordTree(session, parent, key);
    } else if (parent->PathIs(path)) {
      track("Tracking item %s When RedirectedFileHasNewOwner fh %i parent process %i disowning",
            path.c_str(), parent->fd, parent->pid);
      parent->SetTakenOver();
    }
    key = next;
  }
}

ExportedFileOwner CheckHandleOwnerRecord(int fd, const std::string& path) {
  const SpKey128 key = SpRedirection::Key(getpid(), fd);
  {
    RedirectionRef ref = GetRedirectionRecord(key);
    if (!ref.record || !ref.record->parentKey.IsZero() || !ref.record->PathIs(path) ||
        !ref.record->TakenOver()) {
      return ExportedFileOwner::kOurs;
    }
    // Who took it over must be listed: a record that names no child, or as
    // many as it can hold, may have missed the one that did.
    const int children = ref.record->ChildCount();
    if (children <= 0 || children >= kRedirectionMaxChildren || TreeHasLiveProcess(ref.record, 0)) {
      return ExportedFileOwner::kTakenOver;
    }
  }
  // The programs that wrote the file have ended (a shell's command of a
  // redirected group): the shared descriptor is this process's again.
  SharePersist* store = RedirectionStore();
  if (!store) return ExportedFileOwner::kTakenOver;
  WriteSession session = store->BeginWriteSession(1, "RedirectedFiles::CheckHandleOwnerRecord");
  SpRedirection* record = GetRedirectionForWrite(session, key);
  if (!record || !record->PathIs(path)) return ExportedFileOwner::kTakenOver;
  record->ClearTakenOver();
  DeleteRecordTree(session, record, SpKey128{});
  // Erasing may have moved the record; its children are all gone.
  record = GetRedirectionForWrite(session, key);
  if (record) __atomic_store_n(&record->childCount, 0, __ATOMIC_RELEASE);
  return ExportedFileOwner::kOursAgain;
}

bool IsDevNullPlaceholderFd(int fd) { return IsDevNullPlaceholder(fd); }

std::vector<std::pair<int, int>> StoreRedirectedFiles::ExportAllHandlesOnExec(
    AlternateFS& context) {
  std::map<int, int> saved;
  DIR* dir = real_opendir("/proc/self/fd/");
  if (!dir) return {};
  // One write session serves a run of known handles: each session ends
  // with a commit, which costs more than all the records of a handle.
  // Inherited placeholders read the store, so the session ends before one.
  WriteSession session;
  bool inSession = false;
  bool stop = false;
  while (!stop) {
    struct dirent* entry = real_readdir(dir);
    if (!entry) break;
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == dirfd(dir)) continue;
    // A descriptor the context does not know is asked first whether it is
    // a placeholder (one fcntl settles it for most), and only then whether
    // it closes on exec: a process that never opened a cloud file pays
    // one system call per descriptor here, not two.
    if (!context.FindHandle(fd)) {
      if (!saved.count(fd) && !IsMovedByExport(saved, fd) && IsDevNullPlaceholderFd(fd) &&
          !IsCloseOnExec(fd) && PeekFdRedirected(fd)) {
        if (inSession) session.Finish();
        inSession = false;
        ExportInherited(fd);
      }
    } else if (!IsCloseOnExec(fd)) {
      if (!inSession) {
        SharePersist* store = RedirectionStore();
        if (store) session = store->BeginWriteSession(1, "RedirectedFiles::ExportAllHandlesOnExec-known");
        inSession = true;
      }
      if (!session.HasTxn()) {
        stop = true;
        break;
      }
      ExportKnownHandle(fd, context, saved, session);
    }
  }
  real_closedir(dir);
  if (stop) return {};
  return {saved.begin(), saved.end()};
}

void StoreRedirectedFiles::ExportKnownHandle(int fd, AlternateFS& context,
                                             std::map<int, int>& saved, WriteSession& session) {
  std::shared_ptr<HandleClientFile> handle = context.FindHandle(fd);
  if (!handle) return;
  const int P = getpid();
  const int M = handle->fd();
  const bool C = M != -1 && IsCloseOnExec(M);
  const int O = handle->ownerPid();
  const std::string path = handle->name();
  const int flags = handle->openFlags();

  auto* poss = dynamic_cast<PossFakingHandleClientFile*>(handle.get());
  if (!(poss && poss->isFaking())) {
    int placeholder = GetDevNullPlaceholderFd();
    if (placeholder != -1) {
      if (fd != M && M != -1 && !C) MoveOntoPlaceholder(M, placeholder, saved);
      MoveOntoPlaceholder(fd, placeholder, saved);
    }
  }
  if (IsTrackedPath(path.c_str())) {
    CloudLogPrintf(LOG_DEBUG,
                   "Tracking item %s When ExportAllHandlesOnExec fd %i master %i ownerpid %i\n",
                   path.c_str(), fd, M, O);
  }

  const SpKey128 K = SpRedirection::Key(P, fd), J = SpRedirection::Key(O, M),
                 W = SpRedirection::Key(P, M), V = SpRedirection::Key(O, fd);
  if (Look(session, K, path).matches) return;  // exported before, unchanged

  bool haveParent = false, parentTaken = false;
  bool haveMiddle = false, middleTaken = false;
  SpKey128 middleKey{};
  SpRedirectionPtr newParent, newMiddle;
  const bool inheritedDup = fd != M && C && O != P;
  bool middleFromV = false;
  if (inheritedDup) {
    Seen v = Look(session, V, path);
    if (v.matches) {
      middleFromV = true;
      if (!IsFull(v)) {
        haveMiddle = true;
        middleTaken = v.takenOver;
        middleKey = V;
      }
    }
  }
  if (!middleFromV) {
    if (O != P) {
      Seen j = Look(session, J, path);
      if (!j.matches) {
        newParent = SpRedirection::NewRoot(path, O, M, flags, kReopenMode);
        haveParent = true;
      } else if (!IsFull(j)) {
        haveParent = true;
        parentTaken = j.takenOver;
      }
    }
    if (fd != M && !inheritedDup) {
      Seen w = Look(session, W, path);
      if (!w.matches) {
        newMiddle = SpRedirection::New(path, P, M, flags, kReopenMode, haveParent ? J : SpKey128{});
        haveMiddle = true;
      } else if (!IsFull(w)) {
        haveMiddle = true;
        middleTaken = w.takenOver;
      }
      middleKey = W;
      if (haveMiddle && haveParent) {
        if (newParent) {
          (void)newParent->TryAddChild(W);
        } else {
          (void)AddChildInSession(session, J, W);
        }
      }
    }
  }

  // The parent the new record names, and the one that lists it as child.
  SpKey128 parentOfNew = haveMiddle ? middleKey : haveParent ? J : SpKey128{};
  SpRedirectionPtr record = SpRedirection::New(path, P, fd, flags, kReopenMode, parentOfNew);
  bool taken = false;
  if (haveMiddle) {
    if (newMiddle) {
      (void)newMiddle->TryAddChild(K);
    } else {
      (void)AddChildInSession(session, middleKey, K);
    }
    taken = middleTaken || (haveParent && parentTaken);
  } else if (haveParent) {
    if (newParent) {
      (void)newParent->TryAddChild(K);
    } else {
      (void)AddChildInSession(session, J, K);
    }
    taken = parentTaken;
  }
  if (taken) record->SetTakenOver();
  (void)PutRedirection(session, K, record.get());
  if (newMiddle) (void)PutRedirection(session, W, newMiddle.get());
  if (newParent) (void)PutRedirection(session, J, newParent.get());
}

void StoreRedirectedFiles::ExportInherited(int fd) {
  RedirectedFileInfo found = FindRedirectRecord(fd);
  if (found.fd == -1) return;
  const int P = getpid();
  if (IsTrackedPath(found.path.c_str())) {
    CloudLogPrintf(LOG_DEBUG,
                   "Tracking item %s When ExportAllHandlesOnExec poss chain through exe fd %i "
                   "childpid %i\n",
                   found.path.c_str(), fd, P);
  }
  if (found.recordFd == fd && found.pid == P) return;  // its own record still stands
  SharePersist* store = RedirectionStore();
  if (!store) return;
  SpKey128 parent = SpRedirection::Key(found.pid, found.recordFd);
  SpRedirectionPtr record =
      SpRedirection::New(found.path, P, fd, found.flags, found.mode, parent);
  WriteSession session =
      store->BeginWriteSession(1, "RedirectedFiles::ExportAllHandlesOnExec-inherited");
  SpKey128 key = SpRedirection::Key(P, fd);
  (void)PutRedirection(session, key, record.get());
  (void)AddChildInSession(session, parent, key);
}

void StoreRedirectedFiles::PushForkFrame(bool withState) {
  if (withState) {
    frames_.push_back(state_);
    state_.adopted.clear();
  }
  ownerPids_.push_back(getpid());
}

void StoreRedirectedFiles::PrepareForVfork(bool holdsCloudFiles) {
  bool anyRedirected = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    anyRedirected = !state_.redirectedOverflow.empty();
    for (int i = 0; i < RedirectedFdState::kWords && !anyRedirected; ++i)
      anyRedirected = state_.redirected[i].load(std::memory_order_relaxed) != 0;
  }
  // The export writes and reads the shared store; a process with nothing
  // to export keeps its vfork as cheap as without preload.
  if (holdsCloudFiles || anyRedirected) (void)RedirectionStore();
}

std::set<int> StoreRedirectedFiles::PopForkFrame() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!ownerPids_.empty()) ownerPids_.pop_back();
  std::set<int> adopted = std::move(state_.adopted);
  state_.adopted.clear();
  if (!frames_.empty()) {
    for (int i = 0; i < RedirectedFdState::kWords; ++i) {
      state_.checked[i].exchange(frames_.back().checked[i].load());
      state_.redirected[i].exchange(frames_.back().redirected[i].load());
    }
    state_.checkedOverflow = frames_.back().checkedOverflow;
    state_.redirectedOverflow = frames_.back().redirectedOverflow;
    state_.links = frames_.back().links;
    state_.adopted = frames_.back().adopted;
    frames_.pop_back();
  }
  return adopted;
}

void InstallStoreRedirectedFiles() {
  SetRedirectedFilesFactory(
      []() -> std::unique_ptr<RedirectedFiles> { return std::make_unique<StoreRedirectedFiles>(); });
  GetContextHooks().checkHandleOwnerRecord = CheckHandleOwnerRecord;
}
