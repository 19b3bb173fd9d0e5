// The context around exec, spawn and vfork: flushing before a program
// starts, the export of the cloud descriptors (RedirectedFiles), putting
// them back when the process goes on running, and undoing what a vfork
// child changed in the shared descriptor table.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <set>

#include "common/EnvMap.h"
#include "common/GlobalOptions.h"
#include "common/OptionsText.h"
#include "common/SharePersist/MetadataStore.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/mmap/CloudMmap.h"
#include "interpose/context/ContextHooks.h"
#include "libc/ProcessId.h"
#include "libc/RealFunctions.h"

namespace {

constexpr char kOptionsEntry[] = "TAVO_OPTIONS=";
constexpr char kViewModeEntry[] = "ZimraViewMode=";
// Bit of the Twine mask: the values were taken over from a folder's options.
constexpr uint64_t kTwineFromFolderOptions = 0x80;
// Table changes a vfork child may make before it execs (subprocess closes
// every descriptor above 2); further ones are not undone.
constexpr size_t kVforkChangeCapacity = 4096;

// Runs over every environment entry at each exec: the first byte settles
// most.
bool HasPrefix(const char* text, const char* prefix) {
  return text[0] == prefix[0] && strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

bool ParseChildOptions(char* const* env, bool ownSetting) {
  if (!env) env = GetEnviron();
  if (!env) return ownSetting;
  const char* text = nullptr;
  for (char* const* e = env; *e; ++e) {
    if (HasPrefix(*e, kOptionsEntry)) {
      text = *e + strlen(kOptionsEntry);
      break;
    }
    if (HasPrefix(*e, kViewModeEntry)) text = *e + strlen(kViewModeEntry);
  }
  // Every exec asks, and most environments carry no options text: the
  // default is read from one record built on the first exec, not from a
  // record built and destroyed each time.
  static const bool defaultPipes = GlobalOptions().pipes != 0;
  if (!text) return defaultPipes;
  GlobalOptions fresh;
  (void)GlobalOptions::ApplyOptionsText(fresh, text, false, false, " ");
  return fresh.pipes != 0;
}

void AlternateFS::FlushHandlesForExec() {
  // A file open for reading only has nothing to upload.
  for (const auto& handle : OpenHandles([](HandleClientFile& h) { return (h.openFlags() & O_ACCMODE) != O_RDONLY; }))
    (void)handle->sync();
}

void AlternateFS::PrepareForExec(bool inVforkChild, bool spawn) {
  if (inVforkChild) return;
  // The new program reads the files, not this process's mapped chunks.
  if (config_.processWide) tavo::WriteBackAllMappings(false);
  FlushHandlesForExec();
  // A spawning process goes on running with its files open: its upload
  // engine and back ends must stay.
  if (spawn) return;
  ContextHooks& hooks = GetContextHooks();
  if (config_.processWide && hooks.flushCacheRecords) hooks.flushCacheRecords();
  if (config_.processWide && hooks.destroyUploads) hooks.destroyUploads();
  selector_.ShutdownAll(false);
}

bool AlternateFS::ExportHandlesForExec(char* const* env) {
  if (!ParseChildOptions(env, settings_->pipes != 0)) return false;
  auto moves = redirectedFiles_->ExportAllHandlesOnExec(*this);
  exportedMoves_.insert(exportedMoves_.end(), moves.begin(), moves.end());
  return true;
}

void AlternateFS::RestoreExportedDescriptors() {
  std::vector<std::pair<int, int>> moves;
  moves.swap(exportedMoves_);
  for (const auto& [saved, replaced] : moves) {
    (void)real_dup2(saved, replaced);
    (void)real_close(saved);
  }
}

std::string AlternateFS::GetChildOptionsString() {
  if (!twineManager_ || !(settings_->twineSetMask & kTwineFromFolderOptions)) return "";
  return FormatOptionsText(" ", " \t\n");
}

bool AlternateFS::InVforkChild() const {
  pid_t parent = vforkParent_.load(std::memory_order_acquire);
  return parent != 0 && getpid() != parent;
}

void AlternateFS::NoteVforkChildChange(int fd) {
  if (!InVforkChild()) return;
  for (const VforkChange& change : vforkChanges_) {
    if (change.fd == fd) return;  // the parent's entry is saved already
  }
  if (vforkChanges_.size() == vforkChanges_.capacity()) return;
  auto it = fdTable_.find(fd);
  vforkChanges_.push_back({fd, it == fdTable_.end() ? nullptr : it->second});
}

void AlternateFS::VforkBegin() {
  // The child cannot flush before it execs (it runs on this process's
  // memory), so what this process wrote is uploaded now: the program the
  // child starts re-opens the files and must find those bytes there.
  FlushHandlesForExec();
  bool holdsCloudFiles = false;
  {
    std::lock_guard<std::mutex> guard(fdTableMutex_);
    holdsCloudFiles = !fdTable_.empty();
  }
  redirectedFiles_->PrepareForVfork(holdsCloudFiles);
  redirectedFiles_->PushForkFrame(true);
  vforkChanges_.clear();
  vforkChanges_.reserve(kVforkChangeCapacity);
  const pid_t self = getpid();
  vforkParent_.store(self, std::memory_order_release);
  SharePersistNoteVfork(self);
  // The child runs on this thread's thread-locals: it must ask for its own
  // id (its closes tell its handles from ours by it), and VforkEnd empties
  // the cache again for this process.
  tavo::real::ForgetProcessId();
}

void AlternateFS::ForgetVforkChildEntry(int fd, const std::shared_ptr<HandleClientFile>& handle) {
  {
    std::lock_guard<std::mutex> fdGuard(fdTableMutex_);
    auto it = fdTable_.find(fd);
    if (it == fdTable_.end() || it->second != handle) return;
    fdTable_.erase(it);
    fdBitmap_.Clear(fd);
  }
  (void)ForgetHandleRecords(fd, handle.get());
  // A file the child opened holds a descriptor number of the child's: in
  // this process the number is someone else's, so it must never be closed.
  if (handle->ownerPid() != getpid()) handle->setFd(-1);
}

void AlternateFS::VforkEnd() {
  tavo::real::ForgetProcessId();  // the child's id may be in it
  vforkParent_.store(0, std::memory_order_release);
  SharePersistNoteVfork(0);
  // What the child's export moved were the child's descriptors.
  exportedMoves_.clear();
  std::vector<VforkChange> changes;
  changes.swap(vforkChanges_);
  // Every file open on either side of the vfork, as after a fork: the
  // program the child started may write through the descriptors it was
  // given, so the parent's copies must not finish those files as their own
  // (an O_TRUNC file the parent never wrote would be emptied over what the
  // program wrote).
  std::vector<std::shared_ptr<HandleClientFile>> handles = OpenHandles();
  std::set<const HandleClientFile*> seen;
  for (const auto& handle : handles) seen.insert(handle.get());
  for (const VforkChange& change : changes) {
    if (change.before && seen.insert(change.before.get()).second) handles.push_back(change.before);
  }
  for (const auto& handle : handles) handle->forkParent();
  std::set<int> restored;
  for (const VforkChange& change : changes) {
    restored.insert(change.fd);
    std::shared_ptr<HandleClientFile> now = FindLocked(change.fd);
    if (now == change.before) continue;
    if (now) ForgetVforkChildEntry(change.fd, now);
    if (change.before) {
      // The child only took the entry out of the table (its closes leave
      // the parent's handle records alone): putting it back is enough.
      std::lock_guard<std::mutex> guard(fdTableMutex_);
      fdTable_[change.fd] = change.before;
      fdBitmap_.Set(change.fd);
    }
  }
  for (int fd : redirectedFiles_->PopForkFrame()) {
    if (restored.count(fd)) continue;
    if (auto handle = FindLocked(fd)) ForgetVforkChildEntry(fd, handle);
  }
}
