/*
 * Settles on a private folder, opens one SharePersist there for the whole process and ties it to
 * fork. Inst runs the open step once, and that step asks DiskCacheDbPath, which settles the folder
 * in a once-step of its own. Both results stay in globals that are never freed, so an unusable
 * folder is as final as a good one: later calls get the same null without another try.
 */
#include "cache/DiskCacheDb.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "cache/DiskCacheFolder.h"
#include "common/CacheHome.h"
#include "common/EnvMap.h"
#include "common/Folders.h"
#include "common/SharePersist/SharePersist.h"
#include "libc/RealFunctions.h"
#include "tools/singletons/CallOnce.h"

namespace {

tavo::OnceFlag g_pathOnce;
std::string* g_path = nullptr;  // lives for the process

tavo::OnceFlag g_storeOnce;
SharePersist* g_store = nullptr;  // never destroyed: exit-time code may still ask
int g_status = DB_NOTSTARTED;
long g_launcherTid = 0;
std::atomic<bool> g_badNote{false};
std::atomic<bool> g_closedNote{false};

void ForkPrepare() {
  if (g_store) SharePersist::pthread_atfork_prepare(g_store);
}
void ForkParent() {
  if (g_store) SharePersist::pthread_atfork_parent(g_store);
}
void ForkChild() {
  if (g_store) SharePersist::pthread_atfork_child(g_store);
}

}  // namespace

std::string DiskCacheDbPathIn(const std::string& base) {
  if (base.empty() || base[0] != '/') return "";
  // One byte more than gethostname may fill, and zeroed, so a name cut at 128 bytes still ends in
  // a null.
  char host[129] = {};
  if (gethostname(host, 128) != 0) std::strcpy(host, "?");
  // Base "/var/c" on host n1 with both ids 1000 gives "/var/c/tavo.dc.db64.uid.n1.1000.1000".
  std::string top = WithTrailingSlash(base) + "tavo.dc.db64.uid." + host + "." + std::to_string(getuid()) + "." +
                    std::to_string(geteuid());
  if (MakePrivateDir(top) != 1) return "";
  std::string persist = top + "/persist";
  if (MakePrivateDir(persist) != 1) return "";
  return persist;
}

std::string DiskCacheDbPath() {
  tavo::CallOnce(g_pathOnce, [] {
    const char* value = GetEnv("TAVO_DISK_CACHE");
    std::string folder = value ? value : "";
    std::string path;
    if (DiskCacheFolderProblem(folder).empty()) path = DiskCacheDbPathIn(folder);
    // An unset variable, a rejected folder and one where the directories can't be made all end up
    // here with an empty path.
    if (path.empty()) {
      std::string home = EnsureCacheHomeDir(0700);
      if (!home.empty() && DiskCacheFolderProblem(home).empty()) path = DiskCacheDbPathIn(home);
    }
    g_path = new std::string(path);
  });
  return *g_path;
}

SharePersist* DiskCacheDbInst::Inst() {
  tavo::CallOnce(g_storeOnce, [] {
    g_launcherTid = real_syscall(186);
    std::string path = DiskCacheDbPath();
    if (path.empty()) return;
    g_store = new SharePersist(path, &g_status);
    (void)pthread_atfork(ForkPrepare, ForkParent, ForkChild);
  });
  SharePersist* store = g_store;
  if (!store || store->Good()) return store;
  if (store->pimpl()) {
    // The exchange lets one thread print when several find the bad state together.
    if (!g_badNote.exchange(true))
      real_fprintf(stderr,
                   "\ntavo: NOTE: SharePersist::Inst (disk cache) in bad state! pimpl %s TID %i PID %i Process %s "
                   "Launcher TID %i \n\n",
                   store->IsActive() ? "bad" : "proc-changed", static_cast<int>(real_syscall(186)), getpid(),
                   program_invocation_short_name ? program_invocation_short_name : "<Not Known>",
                   static_cast<int>(g_launcherTid));
  } else if (!g_closedNote.exchange(true)) {
    real_fprintf(stderr,
                 "\ntavo: NOTE: SharePersist::Inst (disk cache) has been closed. DB accesses will fail. Reason: %i "
                 "%s\n",
                 g_status, DBStatusName(g_status));
  }
  return store;
}
