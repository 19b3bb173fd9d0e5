// Loading chunks into a cloud mapping, serving its faults and writing its
// dirty chunks back. Runs on the loader's threads, the prefetch thread and
// (write-back) the threads of msync, munmap, fork, exec and exit.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "clientfs/HandleClientFile.h"
#include "interpose/context/mmap/MmapEngine.h"
#include "libc/PointerProbe.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

constexpr uint64_t kChunk = kMmapChunkBytes;
constexpr int32_t kLoadMask = static_cast<int32_t>(0xFF000FFF);

// Reads to `count` bytes or the end of the file, whichever comes first,
// fetching only those bytes: the loads choose what to read ahead.
ssize_t ReadFully(HandleClientFile& handle, void* buffer, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = handle.preadExact(static_cast<char*>(buffer) + done, count - done,
                                  static_cast<int64_t>(offset + done));
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool WriteFully(HandleClientFile& handle, const void* data, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = handle.pwrite(static_cast<const char*>(data) + done, count - done,
                              static_cast<int64_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The entry at u still is the one the load was made for, and none of its
// chunks got loaded meanwhile. Under the remap lock.
bool StillWanted(const MmapEntry& entry, uint64_t u, uint64_t first, uint64_t count) {
  MmapSpan now = Engine().map.SpanAt(u);
  return now.descriptor == entry.mapping.descriptor && now.start == entry.range.first &&
         !entry.mapping.loaded->AnySet(first, count);
}

struct RemapLock {
  RemapLock() { pthread_mutex_lock(&Engine().remapLock); }
  ~RemapLock() { pthread_mutex_unlock(&Engine().remapLock); }
  RemapLock(const RemapLock&) = delete;
  RemapLock& operator=(const RemapLock&) = delete;
};

void* MapBuffer(uint64_t size) {
  return real_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

int MarkDirty(const MmapEntry& entry, uint64_t chunk) {
  const FileMappings& m = entry.mapping;
  uint64_t u = entry.range.first + chunk * kChunk;
  uint64_t size = std::min(kChunk, entry.range.second - u);
  if (real_mprotect(reinterpret_cast<void*>(u), size, (m.protection & kLoadMask) | PROT_WRITE) !=
      0) {
    return -1999;
  }
  m.dirty->SetRange(chunk, 1, true);
  return kLoaded;
}

// A page wholly past the end of the file: SIGBUS, as for a file the
// kernel maps.
int PastEndOr(const MmapEntry& entry, uint64_t address, int otherwise) {
  MappedFile file = FileOf(entry.mapping.descriptor);
  if (!file.handle) return otherwise;
  uint64_t page = (address - entry.range.first) / kMmapPage * kMmapPage;
  int64_t size = file.handle->size();
  return size >= 0 && entry.mapping.offset + page >= static_cast<uint64_t>(size) ? kPastEnd
                                                                                  : otherwise;
}

// In-order faults. A program walking a mapping in order should wait for
// neither each chunk's fetch nor each window's: the process follows one
// stream (a mapping and its front, the first chunk no load has asked
// for), and a fault on the chunk after the last fault's, or up to the
// front after a loaded chunk, is in order. On a shared mapping such a
// fault asks for windows of kWindowChunks (one fetch each, on a thread of
// its own) up to kAheadChunks past it, and its own chunk alone; a window
// is installed but for its first chunk, whose fault, short since its
// bytes are there, asks for the next window. On a private mapping it
// loads a window at once. Random touches never qualify: the chunk before
// theirs is seldom loaded, and even then not the last fault's nor the
// front's neighbour.
// Sixteen windows (128 MiB) in flight, about as many downloads as a
// sequential read keeps going: with eight, a 1 GiB map read in order from
// a one-node gateway took 0.65-0.76 s in its loop against 0.60-0.67 s with
// sixteen (twenty-four gained nothing more), the faulting thread waiting
// on the windows for most of it. Since the fetches receive straight into
// the page file, a window in flight holds no download buffer of its own.
constexpr uint64_t kWindowChunks = 16;
constexpr uint64_t kAheadChunks = 256;
std::atomic<uint64_t> g_lastFault{0};  // descriptor << 40 | chunk + 1

struct Stream {
  uint64_t start = 0;  // the mapping's address
  int descriptor = -1;
  uint64_t front = 0;
};
std::mutex g_streamMutex;
Stream g_stream;  // guarded by g_streamMutex

uint64_t FaultKey(int descriptor, uint64_t chunk) {
  return (static_cast<uint64_t>(descriptor) << 40) | (chunk + 1);
}

bool InOrder(const MmapEntry& entry, uint64_t chunk) {
  const FileMappings& m = entry.mapping;
  const bool afterLast = g_lastFault.exchange(FaultKey(m.descriptor, chunk)) ==
                         FaultKey(m.descriptor, chunk - 1);
  if (chunk == 0 || !m.loaded->Test(chunk - 1)) return false;
  if (afterLast) return true;
  std::lock_guard<std::mutex> hold(g_streamMutex);
  return g_stream.start == entry.range.first && g_stream.descriptor == m.descriptor &&
         chunk <= g_stream.front;
}

// The chunks of the mapping that hold bytes of the file (a chunk wholly
// past its end is never loaded); 0 when its size is unknown.
uint64_t ChunksWithData(const MmapEntry& entry, HandleClientFile& handle) {
  const int64_t size = handle.size();
  const uint64_t offset = static_cast<uint64_t>(entry.mapping.offset);
  if (size < 0 || static_cast<uint64_t>(size) <= offset) return 0;
  const uint64_t mapped = (entry.range.second - entry.range.first + kChunk - 1) / kChunk;
  return std::min(mapped, (static_cast<uint64_t>(size) - offset + kChunk - 1) / kChunk);
}

// A private mapping's in-order load: the chunks from `chunk` up to a
// window, a loaded chunk or the end.
uint64_t WindowAt(const MmapEntry& entry, uint64_t chunk) {
  const FileMappings& m = entry.mapping;
  uint64_t chunks = (entry.range.second - entry.range.first + kChunk - 1) / kChunk;
  uint64_t count = 1;
  while (count < kWindowChunks && chunk + count < chunks && !m.loaded->Test(chunk + count)) {
    ++count;
  }
  return count;
}

// Shows chunks [first, first + count), which the page store holds, in
// the mapping where it does not show them yet; false when the mapping
// went or a protection change failed. Takes the remap lock.
bool InstallFromStore(const MmapEntry& entry, uint64_t first, uint64_t count) {
  const FileMappings& m = entry.mapping;
  const int protection = LoadProtection(m.protection);
  RemapLock hold;
  // The same mapping, not a later one at the same place and descriptor
  // number: its bitmap is its own.
  if (Engine().map.Lookup(entry.range.first).mapping.loaded != m.loaded) return false;
  for (uint64_t k = first; k < first + count;) {
    if (m.loaded->Test(k)) {
      ++k;
      continue;
    }
    uint64_t stop = k + 1;
    while (stop < first + count && !m.loaded->Test(stop)) ++stop;
    const uint64_t u = entry.range.first + k * kChunk;
    if (u >= entry.range.second) break;
    const uint64_t size = std::min((stop - k) * kChunk, entry.range.second - u);
    if (real_mprotect(reinterpret_cast<void*>(u), size, protection) != 0) return false;
    m.loaded->SetRange(k, stop - k, true);
    k = stop;
  }
  return true;
}

// Fetches chunks [first, first + count) of a shared mapping into its page
// store; the file's offsets, clamped to its end.
bool FetchIntoStore(const MmapEntry& entry, const MappedFile& file, uint64_t first,
                    uint64_t count) {
  auto fetch = [&](void* buffer, size_t n, uint64_t at) {
    return ReadFully(*file.handle, buffer, n, at);
  };
  return file.share->EnsureLoaded(static_cast<uint64_t>(entry.mapping.offset) + first * kChunk,
                                  count * kChunk, fetch);
}

struct Window {
  uint64_t start;  // the mapping's address
  int descriptor;
  uint64_t first;
  uint64_t count;
};

void* WindowThread(void* argument) {
  Window w = *static_cast<Window*>(argument);
  delete static_cast<Window*>(argument);
  MmapEngine& e = Engine();
  MmapEntry entry = e.map.Lookup(w.start);
  MappedFile file = FileOf(w.descriptor);
  if (!e.windowsStopped.load() && entry.range.first == w.start &&
      entry.mapping.descriptor == w.descriptor &&
      entry.mapping.loaded && file.share && file.handle &&
      FetchIntoStore(entry, file, w.first, w.count)) {
    // What fails is loaded by faults later.
    (void)InstallFromStore(entry, w.first + 1, w.count - 1);
  }
  e.windowsInFlight.fetch_sub(1);
  e.loadsInProgress.fetch_sub(1);
  return nullptr;
}

// Asks for the windows of a shared mapping up to kAheadChunks past an
// in-order fault at `chunk`, whole windows only (but at the end).
void AskAhead(const MmapEntry& entry, const MappedFile& file, uint64_t chunk) {
  const uint64_t end = ChunksWithData(entry, *file.handle);
  const uint64_t limit = std::min(end, chunk + 1 + kAheadChunks);
  MmapEngine& e = Engine();
  std::lock_guard<std::mutex> hold(g_streamMutex);
  const bool same = g_stream.start == entry.range.first &&
                    g_stream.descriptor == entry.mapping.descriptor;
  uint64_t from = same ? std::max(g_stream.front, chunk + 1) : chunk + 1;
  while (from < limit && (from + kWindowChunks <= limit || limit == end) &&
         !e.windowsStopped.load()) {
    const uint64_t count = std::min(kWindowChunks, limit - from);
    // Counted before the thread runs: fork's park and the exit step wait.
    e.loadsInProgress.fetch_add(1);
    e.windowsInFlight.fetch_add(1);
    auto* job = new Window{entry.range.first, entry.mapping.descriptor, from, count};
    if (!StartEngineThread(WindowThread, job, nullptr)) {
      delete job;
      e.windowsInFlight.fetch_sub(1);
      e.loadsInProgress.fetch_sub(1);
      break;
    }
    from += count;
  }
  g_stream = Stream{entry.range.first, entry.mapping.descriptor, from};
}

}  // namespace

bool IsSharedWritable(int32_t protection) {
  return (protection & (kPrivateWritableBit | PROT_WRITE)) == PROT_WRITE;
}

int LoadProtection(int32_t protection) {
  int load = protection & kLoadMask;
  return IsSharedWritable(protection) ? load & ~PROT_WRITE : load;
}

void FollowStream(uint64_t start, int descriptor, uint64_t front) {
  std::lock_guard<std::mutex> hold(g_streamMutex);
  g_stream = Stream{start, descriptor, front};
}

MappedFile FileOf(int descriptor) {
  MmapEngine& e = Engine();
  std::lock_guard<std::mutex> hold(e.filesMutex);
  auto found = e.files.find(descriptor);
  return found == e.files.end() ? MappedFile() : found->second;
}

std::shared_ptr<HandleClientFile> WriterOf(int descriptor) {
  MappedFile file = FileOf(descriptor);
  // A writer inherited through fork is the parent's, as the handle is.
  return file.writer && file.writer->ownerPid() == getpid() ? file.writer : file.handle;
}

int LoadChunks(const MmapEntry& entry, uint64_t first, uint64_t count) {
  const FileMappings& m = entry.mapping;
  const uint64_t u = entry.range.first + first * kChunk;
  if (u >= entry.range.second || !m.loaded) return kRetry;
  MappedFile file = FileOf(m.descriptor);
  if (!file.handle) return kNoHandle;
  const uint64_t fileOffset = static_cast<uint64_t>(m.offset) + first * kChunk;
  const int64_t fileSize = file.handle->size();
  if (fileSize < 0) return kReadFailed;
  // A chunk that starts at or past the end of the file is never loaded.
  if (fileOffset >= static_cast<uint64_t>(fileSize)) return kPastEnd;
  uint64_t size = std::min({count * kChunk, entry.range.second - u,
                            (static_cast<uint64_t>(fileSize) - fileOffset + kChunk - 1) / kChunk * kChunk});
  count = (size + kChunk - 1) / kChunk;
  if (file.share) {
    // A view of the page store: fetch what nobody has fetched yet, then
    // open our own view of what this mapping does not show yet.
    if (!FetchIntoStore(entry, file, first, count)) return kReadFailed;
    return InstallFromStore(entry, first, count) ? kLoaded : kNotInstalled;
  }
  if (m.loaded->AnySet(first, count)) return kAlreadyLoaded;

  void* buffer = MapBuffer(size);
  if (buffer == MAP_FAILED) return kNoBuffer;
  // Read to the chunk's end or the end of the file; the rest stays zero.
  uint64_t wanted = std::min(size, static_cast<uint64_t>(fileSize) - fileOffset);
  if (ReadFully(*file.handle, buffer, wanted, fileOffset) < 0) {
    real_munmap(buffer, size);
    return kReadFailed;
  }
  (void)real_mprotect(buffer, size, LoadProtection(m.protection));
  RemapLock hold;
  // Only into chunks nobody loaded meanwhile: an earlier install may
  // already carry the program's writes.
  if (StillWanted(entry, u, first, count) &&
      real_mremap(buffer, size, size, MREMAP_MAYMOVE | MREMAP_FIXED, reinterpret_cast<void*>(u)) ==
          reinterpret_cast<void*>(u)) {
    m.loaded->SetRange(first, count, true);
    return kLoaded;
  }
  real_munmap(buffer, size);
  return kNotInstalled;
}

int ServicePageFault(uint64_t address, int descriptor, bool write) {
  MmapEntry entry = Engine().map.Lookup(address);
  const FileMappings& m = entry.mapping;
  if (m.descriptor < 0 || m.descriptor != descriptor || !m.loaded) return kRetry;
  // A mapping without access (PROT_NONE) or a write to a read-only one is
  // the program's own fault.
  if (!(m.protection & PROT_READ) || (write && !(m.protection & PROT_WRITE))) return kNoAccess;
  const uint64_t chunk = (address - entry.range.first) / kChunk;
  if (!m.loaded->Test(chunk)) {
    const bool inOrder = InOrder(entry, chunk);
    MappedFile file = FileOf(m.descriptor);
    if (!file.share) {
      const uint64_t count = inOrder ? WindowAt(entry, chunk) : 1;
      if (inOrder) FollowStream(entry.range.first, m.descriptor, chunk + count);
      return LoadChunks(entry, chunk, count);
    }
    if (inOrder && file.handle) AskAhead(entry, file, chunk);
    return LoadChunks(entry, chunk, 1);
  }
  void* at = reinterpret_cast<void*>(address);
  if (!write) return TouchPageRead(at) ? 2007 : PastEndOr(entry, address, kNoAccess);
  if (!IsSharedWritable(m.protection) || m.dirty->Test(chunk)) {
    return TouchPageWrite(at) ? 1002 : PastEndOr(entry, address, -1997);
  }
  return MarkDirty(entry, chunk);
}

int64_t WriteBackDirty(const MmapEntry& entry) {
  const FileMappings& m = entry.mapping;
  if (!IsSharedWritable(m.protection) || !m.dirty) return 0;
  auto run = m.dirty->FindRun(0);
  if (run.length == 0) return 0;
  std::shared_ptr<HandleClientFile> writer = WriterOf(m.descriptor);
  if (!writer) return -1;
  const int clean = LoadProtection(m.protection);
  const int writable = (m.protection & kLoadMask) | PROT_WRITE;
  int64_t total = 0;
  while (run.length != 0) {
    const uint64_t u = entry.range.first + run.first * kChunk;
    if (u >= entry.range.second) break;
    const uint64_t size = std::min(run.length * kChunk, entry.range.second - u);
    m.dirty->SetRange(run.first, run.length, false);
    (void)real_mprotect(reinterpret_cast<void*>(u), size, clean);
    // A write between clearing and protecting made its chunk dirty again.
    for (uint64_t k = run.first; k < run.first + run.length; ++k) {
      if (m.dirty->Test(k)) {
        (void)real_mprotect(reinterpret_cast<void*>(entry.range.first + k * kChunk),
                            std::min(kChunk, entry.range.second - (entry.range.first + k * kChunk)),
                            writable);
      }
    }
    // Never past the file's current end: the mapping's tail is not data,
    // and a file another process truncated must not grow again.
    const uint64_t fileOffset = static_cast<uint64_t>(m.offset) + run.first * kChunk;
    const int64_t fileSize = writer->size();
    uint64_t length = 0;
    if (fileSize > 0 && fileOffset < static_cast<uint64_t>(fileSize)) {
      length = std::min(size, static_cast<uint64_t>(fileSize) - fileOffset);
    }
    const void* data = reinterpret_cast<void*>(u);
    bool written = fileSize >= 0 && WriteFully(*writer, data, length, fileOffset);
    if (!written && fileSize >= 0 && errno == EALREADY) {
      // Another process is the file's writer (the parent of this fork
      // child): the chunks go through a writer of this process's own.
      writer = OpenOwnWriter(m.descriptor);
      written = writer && WriteFully(*writer, data, length, fileOffset);
    }
    if (!written) {
      m.dirty->SetRange(run.first, run.length, true);
      (void)real_mprotect(reinterpret_cast<void*>(u), size, writable);
      return -1;
    }
    total += static_cast<int64_t>(length);
    run = m.dirty->FindRun(run.first + run.length);
  }
  return total;
}

int64_t WriteBackAndSync(const MmapEntry& entry) {
  const int64_t written = WriteBackDirty(entry);
  if (written <= 0) return written;
  std::shared_ptr<HandleClientFile> writer = WriterOf(entry.mapping.descriptor);
  return writer && writer->sync() == 0 ? written : -1;
}

}  // namespace tavo
