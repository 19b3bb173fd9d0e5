#include "interpose/context/mmap/CloudMmap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "clientfs/HandleClientFile.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/PrivateRange.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/mmap/MmapEngine.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

constexpr uint64_t kChunk = kMmapChunkBytes;
constexpr int kMapTypeMask = 0xF;
constexpr int kFixedTestMask = 0x100010;  // MAP_FIXED_NOREPLACE | MAP_FIXED
constexpr uint64_t kInlinePrefetch = 2 * kChunk;
constexpr uint64_t kDefaultPrefetch = 32 * kChunk;
constexpr int kDescriptorFloor = 100;

uint64_t PageUp(uint64_t n) { return (n + kMmapPage - 1) / kMmapPage * kMmapPage; }
uint64_t Address(const void* p) { return reinterpret_cast<uint64_t>(p); }

struct EngineLock {
  EngineLock() { pthread_mutex_lock(&Engine().engineLock); }
  ~EngineLock() { pthread_mutex_unlock(&Engine().engineLock); }
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;
};

// TAVO_MMAP_POPULATE in bytes, read on every mmap: 'M' and 'G' after the
// number multiply by 1000 and 1000000. Below the length it is rounded to
// the nearest whole chunk.
uint64_t PopulateValue(uint64_t length) {
  const char* text = GetEnv("TAVO_MMAP_POPULATE");
  if (!text) return 0;
  char* end = nullptr;
  long long value = strtoll(text, &end, 10);
  if (end && *end == 'M') value *= 1000;
  if (end && *end == 'G') value *= 1000000;
  if (value <= 0) return 0;
  uint64_t bytes = static_cast<uint64_t>(value);
  if (bytes < length) bytes = (bytes + kChunk / 2) / kChunk * kChunk;
  return bytes;
}

void WidenBounds(uint64_t start, uint64_t end) {
  MmapEngine& e = Engine();
  uint64_t low = e.mappedLow.load();
  while (start < low && !e.mappedLow.compare_exchange_weak(low, start)) {
  }
  uint64_t high = e.mappedHigh.load();
  while (end > high && !e.mappedHigh.compare_exchange_weak(high, end)) {
  }
}

// Loads [start, start + length) of the mapping at start with one read.
void PopulateRange(uint64_t start, uint64_t length) {
  MmapEngine& e = Engine();
  e.loadsInProgress.fetch_add(1);
  MmapEntry entry = e.map.Lookup(start);
  if (entry.mapping.descriptor >= 0) {
    uint64_t first = (start - entry.range.first) / kChunk;
    uint64_t count = (std::max<uint64_t>(length, 1) + kChunk - 1) / kChunk;
    // A program that walks the mapping in order faults next after these.
    FollowStream(entry.range.first, entry.mapping.descriptor, first + count);
    (void)LoadChunks(entry, first, count);  // what fails is loaded by faults later
  }
  e.loadsInProgress.fetch_sub(1);
}

struct Prefetch {
  uint64_t start;
  uint64_t length;
};

void* PrefetchThread(void* argument) {
  Prefetch job = *static_cast<Prefetch*>(argument);
  delete static_cast<Prefetch*>(argument);
  PopulateRange(job.start, job.length);
  return nullptr;
}

// Moves a handle fresh from the open back end to a descriptor of the
// engine's range (high, close-on-exec), out of the program's sight: the
// descriptor, or -1 when none could be made (the handle is closed then).
int MoveToOwnDescriptor(AlternateFS* context, const std::shared_ptr<HandleClientFile>& handle) {
  const int low = handle->fd();
  const int own = real_fcntl(low, F_DUPFD_CLOEXEC, kDescriptorFloor);
  if (own >= 0) (void)context->CloseHandle(own, AlternateFS::kCloseStream);  // a stale record of the number
  if (own < 0 || !context->RenumberHandle(low, own, handle)) {
    if (own >= 0) ClosePrivateFd(own);
    (void)context->CloseHandle(low, AlternateFS::kCloseDescriptor);
    return -1;
  }
  handle->setFd(own);
  RecordPrivateFd(own);
  real_close(low);
  return own;
}

// Closes a mapping's own writer while the descriptor still is its.
void CloseOwnWriter(const MappedFile& file) {
  MmapEngine& e = Engine();
  if (e.context && file.writer && e.context->FindHandle(file.writerFd) == file.writer) {
    ForgetPrivateFd(file.writerFd);
    (void)e.context->CloseHandle(file.writerFd, AlternateFS::kCloseDescriptor);
  }
}

// Drops what a mapping's descriptor stood for; the descriptor itself is
// closed only while it still is ours (the program may have closed it).
void CloseMappingDescriptor(int fd) {
  MmapEngine& e = Engine();
  MappedFile file;
  {
    std::lock_guard<std::mutex> hold(e.filesMutex);
    auto found = e.files.find(fd);
    if (found == e.files.end()) return;
    file = std::move(found->second);
    e.files.erase(found);
  }
  file.share.reset();
  if (e.context && file.handle && e.context->FindHandle(fd) == file.handle) {
    ForgetPrivateFd(fd);
    (void)e.context->CloseHandle(fd, AlternateFS::kCloseDescriptor);
  }
  CloseOwnWriter(file);
}

// Erasing a mapping (munmap, MAP_FIXED over it) writes its dirty chunks
// back first and makes them reach the file, as msync does: a cloud that
// uploads whole objects would otherwise keep them until the program's
// descriptor closes. A failure is logged and reported by the handle's next
// fsync or close.
void WriteBackErased(const MmapKey& range, const FileMappings& mapping) {
  if (WriteBackAndSync(MmapEntry{range, mapping}) >= 0) return;
  MappedFile file = FileOf(mapping.descriptor);
  CloudLogPrintf(LOG_ERROR, "munmap: the mapped chunks of %s could not be written back",
                 file.name.c_str());
  MmapEngine& e = Engine();
  std::lock_guard<std::mutex> hold(e.filesMutex);
  e.failedNames.insert(file.name);
}

bool MeetsEngine(uint64_t a, uint64_t length) {
  if (!EngineBuilt()) return false;
  MmapEngine& e = Engine();
  return e.running.load() && a < e.mappedHigh.load() && e.mappedLow.load() < a + length;
}

bool MeetsMapping(uint64_t a, uint64_t length) {
  if (!MeetsEngine(a, length)) return false;
  MmapEntry entry = Engine().map.LookupRange(a, a + PageUp(length));
  return entry.mapping.descriptor >= 0;
}

// Calls visit(entry) for each mapping that meets [a, end), in order.
template <typename Visit>
void ForEachMapping(uint64_t a, uint64_t end, Visit visit) {
  for (uint64_t cursor = a; cursor < end;) {
    MmapEntry entry = Engine().map.LookupRange(cursor, end);
    if (entry.mapping.descriptor < 0) break;
    visit(entry);
    cursor = entry.range.second;
  }
}

// Erases what a MAP_FIXED mapping replaces: a negative errno on failure.
int EraseForFixed(void* addr, size_t length, int flags) {
  if (!addr || (flags & kFixedTestMask) != MAP_FIXED) return 0;
  int removed = Engine().map.EraseRange(Address(addr), Address(addr) + PageUp(length));
  return removed < 0 ? removed : 0;
}

void* PlainMap(RealMmapFn real, void* addr, size_t length, int prot, int flags, int fd,
               off_t offset) {
  if (CloudMapsActive() && addr && (flags & kFixedTestMask) == MAP_FIXED) {
    EngineLock lock;
    if (int error = EraseForFixed(addr, length, flags)) {
      errno = -error;
      return MAP_FAILED;
    }
  }
  return real(addr, length, prot, flags, fd, offset);
}

// mmap needs read access to the file, and a shared writable one also write
// access; an O_PATH descriptor maps nothing.
bool AccessAllows(int openFlags, int prot, bool shared) {
  if ((openFlags & O_PATH) == O_PATH) return false;
  int mode = openFlags & O_ACCMODE;
  if (mode == O_WRONLY) return false;
  return !(shared && (prot & PROT_WRITE) && mode == O_RDONLY);
}

int32_t ProtectionWord(int prot, bool shared) {
  int32_t word = prot;
  if (prot & PROT_EXEC) word |= PROT_READ;
  if (prot & PROT_WRITE) {
    word |= PROT_READ;
    if (!shared) word |= kPrivateWritableBit;
  }
  return word;
}

void EngineInstallHooksOnce() {
  static bool installed = false;  // under the engine lock
  if (installed) return;
  installed = true;
  Engine().map.SetDirtyWriter(WriteBackErased);
  Engine().map.SetDescriptorCloser(CloseMappingDescriptor);
}

}  // namespace

std::shared_ptr<HandleClientFile> OpenOwnWriter(int descriptor) {
  MmapEngine& e = Engine();
  MappedFile file = FileOf(descriptor);
  if (!e.context || !file.handle) {
    errno = EBADF;
    return nullptr;
  }
  std::shared_ptr<HandleClientFile> writer = e.context->wrap_open(file.name.c_str(), O_RDWR, 0, true);
  if (!writer) return nullptr;
  const int own = MoveToOwnDescriptor(e.context, writer);
  if (own < 0) {
    errno = EMFILE;
    return nullptr;
  }
  // What was filed before is an inherited writer (the parent's), or the
  // new one when the mapping went meanwhile.
  MappedFile replaced{nullptr, nullptr, file.name, writer, own};
  {
    std::lock_guard<std::mutex> hold(e.filesMutex);
    auto found = e.files.find(descriptor);
    if (found != e.files.end()) {
      std::swap(replaced.writer, found->second.writer);
      std::swap(replaced.writerFd, found->second.writerFd);
    }
  }
  CloseOwnWriter(replaced);
  return replaced.writer == writer ? nullptr : writer;
}

void* MapCloudFile(AlternateFS* context, RealMmapFn real, void* addr, size_t length, int prot,
                   int flags, int fd, off_t offset, bool loadEverything) {
  if (!context || (flags & MAP_ANONYMOUS)) {
    return PlainMap(real, addr, length, prot, flags, fd, offset);
  }
  std::shared_ptr<HandleClientFile> handle = context->LookupHandle(fd);
  if (!handle) return PlainMap(real, addr, length, prot, flags, fd, offset);
  const int type = flags & kMapTypeMask;
  if ((type != MAP_SHARED && type != MAP_PRIVATE && type != MAP_SHARED_VALIDATE) || length == 0 ||
      offset < 0 || offset % static_cast<off_t>(kMmapPage) != 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  const bool shared = type != MAP_PRIVATE;
  if (!AccessAllows(handle->openFlags(), prot, shared)) {
    errno = EACCES;
    return MAP_FAILED;
  }

  // The mapping's own descriptor, high and close-on-exec: it keeps the
  // file open after the program closes fd.
  int own = real_fcntl(fd, F_DUPFD_CLOEXEC, kDescriptorFloor);
  if (own < 0) {
    errno = EOPNOTSUPP;
    return MAP_FAILED;
  }
  (void)context->CloseHandle(own, AlternateFS::kCloseStream);  // a stale record of the number
  std::shared_ptr<HandleClientFile> mapped = context->LookupHandleForDup(fd, own);
  if (!mapped || !context->InstallHandle(own, mapped)) {
    ClosePrivateFd(own);
    errno = EOPNOTSUPP;
    return MAP_FAILED;
  }
  RecordPrivateFd(own);
  auto fail = [&](int error) {
    ForgetPrivateFd(own);
    (void)context->CloseHandle(own, AlternateFS::kCloseDescriptor);
    errno = error;
    return MAP_FAILED;
  };
  const int64_t size = mapped->size();
  if (size <= offset) return fail(EINVAL);
  // Processes share a shared mapping's pages through the page store, but
  // each learns the file's size from what is stored. A size this process
  // set without storing it is stored now (sqlite3 truncates its -shm file,
  // grows it by one-byte writes, maps it and never syncs it): another
  // process's fstat must show the part that is mapped, or sqlite3 there
  // takes the wal-index for missing and waits for the write lock to make
  // it, which a busy writer seldom leaves free, and refuses a statement
  // with SQLITE_PROTOCOL after its hundred tries. Only the handle's own
  // process stores (a fork child's inherited handle is its parent's); not
  // under the engine lock, as the store may take a while. A failure
  // leaves only the other processes' view stale.
  if (shared && (mapped->openFlags() & O_ACCMODE) != O_RDONLY && mapped->ownerPid() == getpid() &&
      AlternateFS::UnderlyingFile(mapped.get())->holdsUnstoredChanges()) {
    (void)context->SyncHandle(mapped);
  }

  const uint64_t populate = PopulateValue(length);
  const int32_t word = ProtectionWord(prot, shared);
  const bool loadAll = loadEverything || (prot & PROT_EXEC);
  uint64_t prefetch = loadAll ? length : (populate > kInlinePrefetch ? populate : kDefaultPrefetch);
  prefetch = std::min<uint64_t>(prefetch, length);

  EnsureEngineStarted();
  MmapEngine& e = Engine();
  // Without its loader nothing would serve the mapping's faults.
  if (!e.running.load()) return fail(ENOMEM);
  EngineLock lock;
  e.context = context;
  EngineInstallHooksOnce();
  if (int error = EraseForFixed(addr, length, flags)) return fail(-error);

  std::shared_ptr<SharedMapFile> share;
  const int reserveFlags = flags & ~kMapTypeMask & ~MAP_ANONYMOUS;
  void* at;
  if (shared) {
    share = SharedMapFile::Attach(MapFileFolder(), mapped->name(),
                                  PageUp(static_cast<uint64_t>(offset) + length));
    if (!share) return fail(errno == EAGAIN ? EAGAIN : EOPNOTSUPP);
    at = real(addr, length, PROT_NONE, reserveFlags | MAP_SHARED, share->pageFd(), offset);
  } else {
    at = real(addr, length, PROT_NONE, reserveFlags | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (at == MAP_FAILED) return fail(errno);
  const uint64_t start = Address(at);
  const uint64_t end = start + PageUp(length);
  WidenBounds(start, end);
  {
    std::lock_guard<std::mutex> hold(e.filesMutex);
    e.files[own] = MappedFile{mapped, share, mapped->name(), nullptr, -1};
  }
  int removed = 0;
  std::vector<int> unused;
  if (e.map.PutRemapping(start, end, FileMappings(own, word, offset, end - start), &removed,
                         &unused) == 0) {
    dprintf(2, "TAVO: Conflict on mmap remapping: don't know what to do!");
    exit(1);
  }
  for (int stale : unused) CloseMappingDescriptor(stale);

  if (loadAll || prefetch <= kInlinePrefetch) {
    PopulateRange(start, prefetch);
  } else if (!StartEngineThread(PrefetchThread, new Prefetch{start, prefetch}, "mmap_loop_1st")) {
    PopulateRange(start, prefetch);
  }
  return at;
}

int UnmapCloudRange(void* addr, size_t length) {
  const uint64_t a = Address(addr);
  if (!MeetsMapping(a, length)) return real_munmap(addr, length);
  EngineLock lock;
  pthread_mutex_lock(&Engine().remapLock);
  int removed = Engine().map.EraseRange(a, a + PageUp(length));
  int result;
  if (removed < 0) {
    errno = -removed;
    result = -1;
  } else {
    result = real_munmap(addr, length);
  }
  pthread_mutex_unlock(&Engine().remapLock);
  return result;
}

int SyncCloudRange(void* addr, size_t length, int flags) {
  const uint64_t a = Address(addr);
  bool failed = false;
  // Only a range holding a cloud mapping waits for the engine lock: the
  // file system's own threads msync their metadata store's map while a
  // write-back that holds the lock waits for them.
  if (MeetsMapping(a, length)) {
    EngineLock lock;
    ForEachMapping(a, a + PageUp(length), [&](const MmapEntry& entry) {
      if (WriteBackAndSync(entry) < 0) failed = true;
    });
  }
  int result = real_msync(addr, length, flags);
  if (result == 0 && failed) {
    errno = EIO;
    return -1;
  }
  return result;
}

// Dropping pages of a reservation would zero them (a private one) or lose
// the process's view of them; over a cloud mapping the advice is taken
// and the pages are kept.
int AdviseCloudRange(void* addr, size_t length, int advice) {
  bool drops = advice == MADV_DONTNEED || advice == MADV_FREE || advice == MADV_REMOVE;
  if (drops && MeetsMapping(Address(addr), length)) return 0;
  return real_madvise(addr, length, advice);
}

int ProtectCloudRange(void* addr, size_t length, int prot) {
  if (!MeetsMapping(Address(addr), length)) return real_mprotect(addr, length, prot);
  static const char kMessage[] = "TAVO: Sorry! mprotect is not currently supported for cloud mmap\n";
  static_assert(sizeof kMessage - 1 == 64);
  (void)real_fwrite(kMessage, 1, sizeof kMessage - 1, stderr);
  errno = EINVAL;
  return -1;
}

void* RemapCloudRange(void* oldAddress, size_t oldSize, size_t newSize, int flags,
                      void* newAddress) {
  if (MeetsMapping(Address(oldAddress), oldSize)) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return real_mremap(oldAddress, oldSize, newSize, flags, newAddress);
}

bool MayMeetCloudMapping(const void* addr, size_t length) {
  return length != 0 && MeetsEngine(Address(addr), length);
}

void WriteBackAllMappings(bool atExit) {
  if (!EngineBuilt()) return;
  MmapEngine& e = Engine();
  if (!e.running.load()) return;
  EngineLock lock;
  ForEachMapping(0, ~uint64_t{0}, [](const MmapEntry& entry) {
    (void)WriteBackAndSync(entry);  // what fails stays dirty; exit and exec go on
  });
  if (!atExit) return;
  // Read-ahead windows read through the handles that close next.
  e.windowsStopped.store(true);
  for (int waited = 0; e.windowsInFlight.load() != 0 && waited < 10000; ++waited) {
    struct timespec pause {0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  std::lock_guard<std::mutex> hold(e.filesMutex);
  for (auto& [fd, file] : e.files) {
    if (file.share) file.share->RemoveIfLast();
  }
}

void NoteCloudFileWrite(const char* name, const void* data, size_t count, int64_t offset) {
  if (!EngineBuilt()) return;
  MmapEngine& e = Engine();
  if (!e.running.load() || count == 0 || offset < 0) return;
  std::lock_guard<std::mutex> hold(e.filesMutex);
  for (auto& [fd, file] : e.files) {
    if (file.share && file.name == name) {
      file.share->UpdateLoaded(data, count, static_cast<uint64_t>(offset));
    }
  }
}

void NoteCloudFileTruncate(const char* name, int64_t length) {
  if (!CloudMapsActive() || length < 0) return;
  MmapEngine& e = Engine();
  std::lock_guard<std::mutex> hold(e.filesMutex);
  for (auto& [fd, file] : e.files) {
    if (file.share && file.name == name) file.share->TruncateLoaded(static_cast<uint64_t>(length));
  }
}

bool CloudMapsActive() { return EngineBuilt() && Engine().running.load(); }

bool TakeWriteBackFailure(const std::string& name) {
  if (!EngineBuilt()) return false;
  MmapEngine& e = Engine();
  if (!e.running.load()) return false;
  std::lock_guard<std::mutex> hold(e.filesMutex);
  return e.failedNames.erase(name) != 0;
}

}  // namespace tavo
