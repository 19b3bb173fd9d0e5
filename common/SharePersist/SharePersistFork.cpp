// The store across fork: the parent keeps its handle; the child abandons the
// inherited one and opens the same directory again.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "common/EnvMap.h"
#include "common/SharePersist/SharePersistPimpl.h"
#include "libc/RealFunctions.h"

namespace {

std::atomic<int> g_forkSerial{0};
std::atomic<int> g_childNotes{0};

void WriteNote(const std::string& file, const char* format, unsigned long value) {
  if (FILE* f = real_fopen(file.c_str(), "w")) {  // failing to create the note is silent
    real_fprintf(f, format, value);
    real_fclose(f);
  }
}

// A handle without environment, table or path at a fork means its memory
// is damaged; going on would corrupt the database.
void CheckHandle(const SharePersistPimpl* p) {
  if (p->env == nullptr || p->dbi == 0 || p->path.empty()) {
    real_fprintf(stderr, "\nTAVO DB: store handle damaged at fork\n");
    abort();
  }
}

}  // namespace

void SharePersist::pthread_atfork_prepare(SharePersist* store) {
  int serial = ++g_forkSerial;
  if (store && store->Good()) {
    CheckHandle(store->pimpl_);
    pthread_mutex_lock(&store->writeMutex_);  // no write session of ours spans the fork
    return;
  }
  if (const char* note = GetEnv("BEHAVE_TEST_CERR_FILE"))
    WriteNote(std::string(note) + "pthread_atfork_prepare.seq." + std::to_string(serial) + ".err.log",
              " !THIS.Good() in fork parent pthread_atfork_prepare serial %i \n", static_cast<unsigned>(serial));
}

void SharePersist::pthread_atfork_parent(SharePersist* store) {
  if (store && store->Good()) pthread_mutex_unlock(&store->writeMutex_);
}

void SharePersist::pthread_atfork_child(SharePersist* store) {
  if (!store) return;
  // The inherited lock may be held by threads that do not exist here: it is
  // abandoned, not destroyed.
  store->lock_.store(new SpStoreLock());
  if (!store->Good()) {
    if (const char* note = GetEnv("BEHAVE_TEST_CERR_FILE")) {
      char name[100];
      unsigned long tid = static_cast<unsigned long>(real_syscall(186));
      std::snprintf(name, sizeof name, "%s-fail.point.pthread_atfork_child.%i.%lu.%i.log", note, getpid(), tid,
                    ++g_childNotes);
      WriteNote(name, " !THIS.Good() in fork child pthread_atfork_child pid %lu \n", tid);
    }
    return;
  }
  store->pimpl_->active = false;
  pthread_mutex_unlock(&store->writeMutex_);
  CheckHandle(store->pimpl_);
  std::string path = store->pimpl_->path;
  store->SetStatus(DB_SWAP_FORK);
  SpStoreLock* lock = store->lock_.load();
  SpLockShared(lock);
  SetSpStateChangeText("pthread_atfork_child");
  delete store->pimpl_;  // inactive: the environment is abandoned, not closed
  store->pimpl_ = nullptr;
  try {
    store->OpenDBAtInLock(path);
  } catch (...) {
    // The child goes on without the shared store.
  }
  SetSpStateChangeText("pthread_atfork_child <done>");
  store->SetStatus(store->Good() ? DB_WORKING : DB_RESTART_FAILED);
  lock->Unlock();
}
