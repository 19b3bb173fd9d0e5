// The process-wide metadata store. A state word orders construction,
// forks that happen before it, and destruction at exit:
//   >= 0 no instance (the value counts forks in progress), -3 constructing,
//   -4 published, -1 being destroyed, -2 destroyed.
#include "common/SharePersist/MetadataStore.h"

#include <errno.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "common/Folders.h"
#include "common/SharePersist/SharePersistPimpl.h"
#include "libc/RealFunctions.h"
#include "tools/singletons/CallOnce.h"

namespace {

std::atomic<int> g_state{0};
std::atomic<SharePersist*> g_instance{nullptr};
alignas(SharePersist) unsigned char g_storage[sizeof(SharePersist)];
int g_status = DB_NOTSTARTED;
long g_launcherTid = 0;
SpStateNotes g_notes;
std::atomic<pid_t> g_vforkParent{0};

// The cachehome folder list of the last options push, null before the
// first one (the option's default applies). Lives for the process.
std::mutex g_folderListMutex;
std::string* g_folderList = nullptr;

// A fork while another thread chooses the path (which makes folders) must
// not leave the child waiting on it for ever: a fork-safe once, not a mutex.
tavo::OnceFlag g_pathOnce;
std::string* g_path = nullptr;  // lives for the process: the out-of-space texts print it

long Tid() { return real_syscall(186); }

void Backoff(int& tries) {
  if (++tries > 50) sched_yield();
}

bool IsAbsolute(const std::string& s) {
  return !s.empty() && (s[0] == '/' || s[0] == '\\' || (s.size() > 1 && s[1] == ':'));
}

bool IsDirectory(const std::string& dir) {
  struct stat st;
  return real_stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the missing parents of dir (mode 0700) and dir itself.
void MakeParents(const std::string& dir) {
  for (size_t pos = 1; (pos = dir.find('/', pos)) != std::string::npos; ++pos) {
    std::string level = dir.substr(0, pos);
    if (!IsDirectory(level)) real_mkdir(level.c_str(), 0700);
  }
}

// The two levels of the database name under folder; empty on failure.
std::string TryCandidate(std::string folder) {
  if (!IsAbsolute(folder)) return "";
  if (folder.back() != '/' && folder.back() != '\\') folder += '/';
  std::string top = folder + MetadataDBDirName();
  // Each level must be ours alone (a real directory, owned by us, writable
  // by no one else): anything else could let another local user read or
  // forge records.
  if (MakePrivateDir(top) != 1) return "";
  std::string persist = top + "/persist";
  if (MakePrivateDir(persist) != 1) return "";
  return persist;
}

SharePersist* Construct() {
  g_launcherTid = Tid();
  int tries = 0;
  for (int expected = 0; !g_state.compare_exchange_weak(expected, -3); expected = 0) {
    if (expected == -4 || expected == -2 || expected == -1 || expected < -4) return nullptr;
    Backoff(tries);
  }
  auto* store = new (g_storage) SharePersist(MetadataDBPath(), &g_status);
  g_instance.store(store);
  g_state.store(-4);
  return store;
}

}  // namespace

std::string MetadataDBDirName() {
  char host[129] = {};
  if (gethostname(host, 128) != 0) std::strcpy(host, "?");
  return std::string("tavo.db64.uid.") + host + "." + std::to_string(getuid()) + "." + std::to_string(geteuid());
}

std::string ChooseMetadataDBPath(const char* folderList, const std::string& cacheHome) {
  std::string list = folderList ? folderList : "";
  for (size_t pos = 0; pos <= list.size();) {
    size_t end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(pos, end - pos);
    pos = end + 1;
    // Listed folders are used only when they exist: they are not created.
    if (!IsAbsolute(entry) || !IsDirectory(entry) || !SharePersistPimpl::IsLocalFileSystemForDB(entry)) continue;
    std::string path = TryCandidate(entry);
    if (!path.empty()) return path;
  }
  if (IsAbsolute(cacheHome)) {
    MakeParents(cacheHome);
    // 0700 rather than world-writable: the folder holds this user's data only.
    if (real_mkdir(cacheHome.c_str(), 0700) == 0 || errno == EEXIST) {
      if (SharePersistPimpl::IsLocalFileSystemForDB(cacheHome)) {
        std::string path = TryCandidate(cacheHome);
        if (!path.empty()) return path;
      }
    }
  }
  return TryCandidate("/tmp/");
}

void SetMetadataDBFolderList(const std::string& folders) {
  std::lock_guard<std::mutex> guard(g_folderListMutex);
  if (g_folderList)
    *g_folderList = folders;
  else
    g_folderList = new std::string(folders);
}

std::string MetadataDBPath() {
  tavo::CallOnce(g_pathOnce, [] {
    std::string folders;
    {
      std::lock_guard<std::mutex> guard(g_folderListMutex);
      folders = g_folderList ? *g_folderList : "/tavodb/;/dev/shm/";
    }
    // No HOME hint: without HOME the cache folder is simply /tmp/tavo/.
    g_path = new std::string(ChooseMetadataDBPath(folders.c_str(), GetCacheHomeDir(false)));
  });
  return *g_path;
}

SharePersist* SharePersist::Inst() {
  if (!g_instance.load(std::memory_order_acquire)) {
    const pid_t parent = g_vforkParent.load(std::memory_order_acquire);
    if (parent != 0 && getpid() != parent) return nullptr;
  }
  static SharePersist* inst = Construct();
  if (inst && inst->Good()) return inst;
  if (!inst) return nullptr;
  NoteUnusableStore(*inst, g_status, g_launcherTid, g_notes);
  return inst;
}

void NoteUnusableStore(const SharePersist& store, int status, long launcherTid, SpStateNotes& notes) {
  if (store.pimpl()) {
    if (!notes.bad.exchange(true))
      real_fprintf(stderr,
                   "\ntavo: NOTE: SharePersist::Inst in bad state! pimpl %s TID %i PID %i Process %s Launcher TID "
                   "%i \n\n",
                   store.IsActive() ? "bad" : "proc-changed", static_cast<int>(Tid()), getpid(),
                   program_invocation_short_name ? program_invocation_short_name : "<Not Known>",
                   static_cast<int>(launcherTid));
  } else if (!notes.closed.exchange(true)) {
    real_fprintf(stderr, "\ntavo: NOTE: SharePersist::Inst has been closed. DB accesses will fail. Reason: %i %s\n",
                 status, DBStatusName(status));
  }
}

void SharePersistGlobalDestructor() {
  const char* done = "SharePersist_global_destructor <destryed>";
  SetSpStateChangeText(SpStateChangeText() == done ? "SharePersist_global_destructor - CALLED AGAIN!"
                                                   : "SharePersist_global_destructor");
  if (g_instance.load()) {
    g_state.store(-1);
    if (SharePersist* store = g_instance.exchange(nullptr)) store->Close();
    g_state.store(-2);
  }
  if (std::strcmp(SpStateChangeText(), "SharePersist_global_destructor - CALLED AGAIN!") != 0)
    SetSpStateChangeText(done);
}

void SharePersistNoteVfork(pid_t parent) { g_vforkParent.store(parent, std::memory_order_release); }

void SharePersistForkPrepare() {
  int tries = 0;
  while (true) {
    int s = g_state.load();
    if (s >= 0) {  // no instance yet: count the fork
      if (g_state.compare_exchange_weak(s, s + 1)) return;
      continue;
    }
    if (s == -3) {
      Backoff(tries);
      continue;
    }
    if (s == -4) SharePersist::pthread_atfork_prepare(g_instance.load());
    return;
  }
}

void SharePersistForkParent() {
  int s = g_state.load();
  while (s >= 0) {
    if (g_state.compare_exchange_weak(s, s - 1)) return;
  }
  if (s == -4) SharePersist::pthread_atfork_parent(g_instance.load());
}

void SharePersistForkChild() {
  int s = g_state.load();
  if (s >= 0) {
    g_state.store(0);  // the child has no forks in progress
    return;
  }
  if (s == -4) SharePersist::pthread_atfork_child(g_instance.load());
}
