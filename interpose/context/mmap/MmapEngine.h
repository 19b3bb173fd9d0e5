// The memory-map engine's process-wide state and the steps its parts share
// (mapping, loading, write-back, the loader thread). Internal to
// interpose/context/mmap/; the bodies use CloudMmap.h.
//
// Lock order: the engine lock before the remap lock before a mapped
// file's table mutex. The engine lock serialises mmap, munmap, msync,
// engine start and stop and fork; the remap lock is held while a load
// installs pages and while munmap erases and unmaps, so no load lands on a
// range that is gone.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/rangemap/AtomicMmap.h"
#include "interpose/context/mmap/SharedMapFile.h"

class AlternateFS;
class HandleClientFile;

namespace tavo {

inline constexpr uint64_t kMmapPage = 4096;

// What a mapping's descriptor stands for: the handle its loads and
// write-back go through (held here, so that the program closing the
// descriptor does not stop the loads) and, for a shared mapping, the page
// store it is a view of.
struct MappedFile {
  std::shared_ptr<HandleClientFile> handle;
  std::shared_ptr<SharedMapFile> share;
  std::string name;  // the handle's name, for the program's own writes
  // Where handle refuses writes because another process is the file's
  // writer (a fork child's inherited S3 file): a handle of this process's
  // own on name, opened by the first write-back that needs it and held
  // under writerFd; null and -1 until then.
  std::shared_ptr<HandleClientFile> writer;
  int writerFd = -1;
};

struct MmapEngine {
  pthread_mutex_t engineLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t remapLock = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<bool> running{false};
  std::atomic<uint64_t> mappedLow{~uint64_t{0}};
  std::atomic<uint64_t> mappedHigh{0};
  std::atomic<int32_t> loadsInProgress{0};
  std::atomic<int32_t> faultWorkers{0};
  // Read-ahead windows still fetching, and whether new ones may start (not
  // once the exit step runs: the handles and caches they read go then).
  std::atomic<int32_t> windowsInFlight{0};
  std::atomic<bool> windowsStopped{false};
  // The loader's pipes; -1 while stopped. Changed under the engine lock.
  int requestRead = -1;
  int requestWrite = -1;
  int replyRead = -1;
  int replyWrite = -1;
  std::atomic<bool> loaderGone{true};
  AtomicMmap map;
  AlternateFS* context = nullptr;  // the process's context, set by the first map

  std::mutex filesMutex;
  std::map<int, MappedFile> files;  // by the mapping's descriptor
  // Files whose mapping lost a write-back in munmap.
  std::set<std::string> failedNames;
};

// The one engine, built on first use; lives for the process.
MmapEngine& Engine();
[[nodiscard]] bool EngineBuilt();

// The entry for a mapping's descriptor (empty handle when none).
MappedFile FileOf(int descriptor);
// The handle a mapping's write-back goes through: its own writer once it
// has one, else its handle (null when the descriptor has none).
std::shared_ptr<HandleClientFile> WriterOf(int descriptor);
// Opens the mapping's own writer (see MappedFile::writer) and files it;
// null with errno when the file cannot be opened. Under the engine lock.
std::shared_ptr<HandleClientFile> OpenOwnWriter(int descriptor);

// Load answers: positive = the instruction may run again.
enum LoadAnswer : int {
  kLoaded = 1,
  kRetry = 3,         // the mapping changed; the instruction runs again
  kAlreadyLoaded = 2005,
  kNotInstalled = 2004,
  kNoHandle = -996,
  kReadFailed = -997,  // SIGBUS for the program
  kNoBuffer = -998,
  kPastEnd = -995,     // the chunk lies wholly past the end: SIGBUS
  kNoAccess = -999,    // a fault the mapping's protection does not allow
};
[[nodiscard]] inline bool IsBusAnswer(int answer) {
  return answer == kReadFailed || answer == kPastEnd;
}

// The protection a mapping's chunks are loaded with: a shared writable
// mapping's without PROT_WRITE (the first write marks the chunk dirty).
[[nodiscard]] int LoadProtection(int32_t protection);
[[nodiscard]] bool IsSharedWritable(int32_t protection);

// Loads chunks [first, first + count) of the mapping (at most its end)
// with one read and installs them unless one of them got loaded meanwhile.
int LoadChunks(const MmapEntry& entry, uint64_t first, uint64_t count);
// The in-order stream the faults follow is the mapping at `start` up to
// chunk `front` (what its first prefetch or a load asked for).
void FollowStream(uint64_t start, int descriptor, uint64_t front);
// Serves one fault of a worker thread: the answer for the faulting thread.
int ServicePageFault(uint64_t address, int descriptor, bool write);
// Writes the dirty chunks of a shared writable mapping back: bytes
// written, 0 when nothing was dirty, -1 on failure (the chunks stay dirty).
int64_t WriteBackDirty(const MmapEntry& entry);
// The same, then the file's sync when anything was written: bytes written
// or -1 (write-back or sync failed).
int64_t WriteBackAndSync(const MmapEntry& entry);

// A detached engine thread with every signal but SIGSEGV blocked.
bool StartEngineThread(void* (*body)(void*), void* argument, const char* name);

// Installs the SIGSEGV handler and starts the loader once; under the
// engine lock is not required (it takes it).
void EnsureEngineStarted();
// Starts the loader; the caller holds the engine lock.
void StartEngineLocked();
// Stops the loader and closes its pipes; the caller holds the engine lock.
void StopEngineLocked();
// Fork: the loader waits, once no load runs, for the engine lock that the
// forking thread holds; after the fork the parent waits until the loader
// is past that lock (a quick second fork would otherwise take the lock
// first and wait for a loader that never reads its request); the child
// forgets the loader it did not inherit.
void ParkLoader();
void ResumeLoader();
void ForgetLoaderInChild();

}  // namespace tavo
