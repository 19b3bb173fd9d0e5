// The engine across fork and at a shutdown request. At fork the loader is
// parked once no load runs, every dirty chunk is written back and stored
// and the engine's locks are held, so the child starts from a settled map
// with a loader of its own.
#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <utility>

#include "interpose/context/mmap/CloudMmap.h"
#include "interpose/context/mmap/MmapEngine.h"

namespace tavo {

namespace {

// Whether the prepare handler took the engine's locks (the engine may be
// built by another thread while the fork runs).
bool g_forkHeld = false;

// Written back and stored: a child that writes the file later does so
// through a writer of its own (the parent stays the writer of the file it
// holds), which starts from the object in the cloud.
void WriteBackForFork() {
  (void)Engine().map.modifyEntriesDelete([](const MmapKey& range, FileMappings& mapping) {
    (void)WriteBackAndSync(MmapEntry{range, mapping});  // a failure leaves them dirty in both
    return false;
  });
}

// Takes the engine lock and parks the loader once no load runs. A process
// that never mapped a cloud file has no engine to settle.
void HoldEngineForFork() {
  if (g_forkHeld || !EngineBuilt()) return;
  MmapEngine& e = Engine();
  g_forkHeld = true;
  pthread_mutex_lock(&e.engineLock);
  if (e.running.load()) ParkLoader();
}

void MmapForkPrepare() {
  HoldEngineForFork();
  if (!g_forkHeld) return;
  MmapEngine& e = Engine();
  if (e.running.load()) {
    mmap_term(ForkPrepare);
    (void)e.map.Reclaim();
  }
  pthread_mutex_lock(&e.remapLock);
  e.filesMutex.lock();
}

void MmapForkParent() {
  if (!std::exchange(g_forkHeld, false)) return;
  MmapEngine& e = Engine();
  e.filesMutex.unlock();
  pthread_mutex_unlock(&e.remapLock);
  pthread_mutex_unlock(&e.engineLock);
  ResumeLoader();
}

void MmapForkChild() {
  if (!std::exchange(g_forkHeld, false)) return;
  MmapEngine& e = Engine();
  bool wasRunning = e.running.load();
  if (wasRunning) mmap_term(ForkChild);
  e.filesMutex.unlock();
  pthread_mutex_unlock(&e.remapLock);
  if (wasRunning) StartEngineLocked();
  pthread_mutex_unlock(&e.engineLock);
}

}  // namespace

void mmap_term(int mode) {
  if (!EngineBuilt()) return;
  MmapEngine& e = Engine();
  if (mode == ForkPrepare) {
    if (e.running.load()) WriteBackForFork();
    return;
  }
  if (mode == ForkChild) {
    ForgetLoaderInChild();
    // Own descriptions of the page files: the parent's lock and chunk
    // locks stay the parent's. Under filesMutex, held since the prepare.
    for (auto& [fd, file] : e.files) {
      if (file.share) (void)file.share->ReopenInChild();
    }
    return;
  }
  pthread_mutex_lock(&e.engineLock);
  if (e.running.load()) {
    if (e.map.LookupRange(0, ~uint64_t{0}).mapping.descriptor >= 0) {
      // A live mapping still needs its loader: say so, and go on serving.
      dprintf(2, "TAVO: MMap engine is in use with %i active chunks - shutdown request ignored\n",
              1);
    } else {
      StopEngineLocked();
      e.mappedHigh.store(0);
      e.mappedLow.store(~uint64_t{0});
    }
  }
  pthread_mutex_unlock(&e.engineLock);
}

void RegisterMmapForkHandlers() {
  pthread_atfork(MmapForkPrepare, MmapForkParent, MmapForkChild);
}

namespace {
std::atomic<bool> g_earlySettleRegistered{false};

// The write-back waits for uploads that other threads finish, and parking
// the loader waits for its loads, which wait for chunk fetches on other
// threads. Any of those threads may meet a function-local static built for
// the first time, and the statics' prepare handler holds their guard until
// the fork is over: a wait after it never ended. Registered at the engine's
// first start, later than every handler of the library, this one prepares
// first; MmapForkPrepare then finds the loader parked and little or nothing
// left to store.
void MmapForkSettleFirst() {
  WriteBackAllMappings(false);
  HoldEngineForFork();
}
}  // namespace

void RegisterEarlyForkSettle() {
  if (g_earlySettleRegistered.exchange(true)) return;
  pthread_atfork(MmapForkSettleFirst, nullptr, nullptr);
}

}  // namespace tavo
