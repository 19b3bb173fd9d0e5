#include "upload/PendingUpload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <system_error>
#include <utility>

#include "common/CacheHome.h"
#include "common/CloudLog.h"
#include "common/DirectIo.h"
#include "common/NamedThread.h"
#include "common/PrivateRange.h"
#include "common/SharePersist/SharePersist.h"
#include "libc/ProcStat.h"
#include "libc/RealFunctions.h"

namespace {

SharePersist* g_testStore = nullptr;
std::string* g_testFolder = nullptr;
std::atomic<uint32_t> g_sequence{0};

// The folder of the copies once made and checked, and the base it lies in.
struct KnownFolder {
  std::string base;
  std::string folder;
};
std::atomic<const KnownFolder*> g_knownFolder{nullptr};

// A folder removed since it was checked (a cleaned cache) is made again.
void ForgetKnownFolder() { g_knownFolder.store(nullptr, std::memory_order_release); }

constexpr const char* kNamePrefix = "upload-";
// Writes of fewer bytes go through the page cache even where direct I/O
// would take them. Opening the second descriptor and checking it is six
// system calls, and a direct write waits for the disk; for the copy of a
// small file, which is removed again as soon as it lands, that was most of
// the copy's cost in a tar x of 4 KiB files, while the pages it spares
// are a handful.
constexpr uint64_t kDirectFromBytes = 1 << 20;
constexpr uint64_t kNeverExpires = ~uint64_t{0} >> 1;
// A removed data file holding at least this much is closed on a thread of
// its own: freeing its blocks takes longer than starting the thread.
constexpr uint64_t kBackgroundCloseBytes = 33554432;

// The stored form: the header, then scheme, bucket, prefix, name and the
// multipart session, each closed by a zero byte.
struct SpPendingUploadRecord {
  SpRecordBase base;
  int32_t owner;
  uint32_t closed;
  uint64_t ownerStart;
  uint64_t size;
  uint32_t textBytes;
  uint32_t zero;
};
static_assert(sizeof(SpPendingUploadRecord) == 56);

SpKey128 KeyOf(const std::string& name) { return SpKey128Hash(kSpPendingUploadClass, name); }

// The texts of a stored record, or false when it is not one of ours.
bool ReadTexts(const SpRecordBase* base, std::vector<std::string>* texts) {
  if (!base || !SpIsClass(base->objectClass, kSpPendingUploadClass)) return false;
  if (base->maxRecordSize < sizeof(SpPendingUploadRecord)) return false;
  const auto* record = reinterpret_cast<const SpPendingUploadRecord*>(base);
  if (sizeof(SpPendingUploadRecord) + record->textBytes > base->maxRecordSize) return false;
  const char* at = reinterpret_cast<const char*>(record + 1);
  const char* end = at + record->textBytes;
  while (at < end && texts->size() < 5) {
    const char* stop = static_cast<const char*>(memchr(at, '\0', static_cast<size_t>(end - at)));
    if (!stop) return false;
    texts->emplace_back(at, stop);
    at = stop + 1;
  }
  return texts->size() == 5;
}

// The names of the data files in folder, at most limit of them.
std::vector<std::string> CopyNames(const std::string& folder, size_t limit) {
  std::vector<std::string> names;
  if (DIR* dir = real_opendir(folder.c_str())) {
    while (names.size() < limit) {
      struct dirent* entry = real_readdir(dir);
      if (!entry) break;
      if (strncmp(entry->d_name, kNamePrefix, strlen(kNamePrefix)) == 0) names.emplace_back(entry->d_name);
    }
    real_closedir(dir);
  }
  return names;
}

// Writes all length bytes at offset; false (errno set) when fd stops.
bool WriteAllAt(int fd, const char* bytes, uint64_t offset, uint64_t length) {
  for (uint64_t done = 0; done < length;) {
    ssize_t n = real_pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

bool OwnerIsGone(const SpPendingUploadRecord& record) {
  if (record.owner == getpid()) return false;
  if (!IsProcessAlive(record.owner)) return true;
  // The number went to a process that started later.
  return record.ownerStart != 0 && ProcessStartTicks(record.owner) != record.ownerStart;
}

// This process's start time, read from /proc once per pid: every new
// upload's record names its owner, and reading it for each of tar x's
// small files took a twentieth of the program's time. A forked child
// finds its parent's pid beside the time and reads its own. No lock, so
// a fork in the middle leaves none held: the time is stored before the
// pid that makes it valid.
uint64_t OwnStartTicks() {
  static std::atomic<uint64_t> ticks{0};
  static std::atomic<pid_t> owner{0};
  const pid_t self = getpid();
  if (owner.load(std::memory_order_acquire) == self) return ticks.load(std::memory_order_relaxed);
  const uint64_t read = ProcessStartTicks(self);
  ticks.store(read, std::memory_order_relaxed);
  owner.store(self, std::memory_order_release);
  return read;
}

// The copy is bookkeeping beside the program's own call (a write, a
// close): whatever its files and records answer, the errno the program
// sees stays as the call left it. A close that succeeded with EEXIST left
// over from making the copy's folder made git take it for a failure.
struct KeepErrno {
  int saved = errno;
  ~KeepErrno() { errno = saved; }
};

// The names among names whose record a read finds for this scheme with
// its owner gone: only those are worth the write session that claims them.
// The folder is shared by every store of the cache home, so most names
// can be another store's copies, or a living writer's: a write session
// for each of them was one write transaction per name at every start.
// The claim's own session checks again; a record that changes in between
// is one that a process starting a moment later would have seen.
std::vector<std::string> OrphanCandidates(SharePersist& store, const std::vector<std::string>& names,
                                          const std::string& scheme) {
  std::vector<std::pair<std::string, SpPendingUploadRecord>> found;
  {
    SessionInst session = store.BeginReadSession();
    if (!session.HasTxn()) return names;  // the write sessions decide, as they would alone
    for (const std::string& name : names) {
      const SpRecordBase* base = session.GetBase(KeyOf(name));
      std::vector<std::string> texts;
      if (!ReadTexts(base, &texts) || texts[0] != scheme) continue;
      found.emplace_back(name, *reinterpret_cast<const SpPendingUploadRecord*>(base));
    }
  }
  // The owners are looked up in /proc outside the store's lock.
  std::vector<std::string> candidates;
  for (const auto& [name, record] : found)
    if (OwnerIsGone(record)) candidates.push_back(name);
  return candidates;
}

}  // namespace

SharePersist* PendingUploadStore() { return g_testStore ? g_testStore : SharePersist::Inst(); }

void SetPendingUploadStoreForTesting(SharePersist* store) { g_testStore = store; }

void SetPendingUploadFolderForTesting(const std::string& folder) {
  delete g_testFolder;
  g_testFolder = folder.empty() ? nullptr : new std::string(folder);
}

std::string PendingUploadFolder() {
  std::string base = g_testFolder ? *g_testFolder : CacheBaseFolder(0700);
  if (base.empty()) return "";
  if (base.back() != '/') base += '/';
  // Made and checked once per base: a mkdir and an lstat for each new
  // file were a fiftieth of a tar x of small files. No lock, so a fork
  // leaves none held; a replaced pair is never freed (a process knows one
  // base, tests a few).
  const KnownFolder* known = g_knownFolder.load(std::memory_order_acquire);
  if (known && known->base == base) return known->folder;
  std::string folder = base + "uploads/";
  if (MakeFolders(folder, 0700) != 0) return "";
  // The copies hold the program's data: the folder must be this user's alone.
  struct stat st;
  if (real_lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0)
    return "";
  g_knownFolder.store(new KnownFolder{base, folder}, std::memory_order_release);
  return folder;
}

uint64_t ProcessStartTicks(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  char text[1024];
  const char* at = tavo::real::ReadProcStat(path.c_str(), text, sizeof text);
  if (!at) return 0;
  // starttime is the 20th field after the name.
  for (int field = 0; field < 20 && at; ++field) at = strchr(at + 1, ' ');
  return at ? strtoull(at + 1, nullptr, 10) : 0;
}

PendingUpload::~PendingUpload() {
  Drop();
  CloseDataFile();
}

// The last close of a removed file frees its blocks, and a file system
// that discards freed blocks at once (ext4 mounted with "discard" and no
// journal) does so inside that close: 0.4 s for the copy of a 1 GiB upload
// on the bench machine. The copy goes with its upload, inside the
// program's close of the file it wrote, and nothing reads the descriptors
// any more: a thread closes them while the program goes on.
void PendingUpload::CloseDataFile() {
  KeepErrno keep;
  const int fds[3] = {fd_, directFd_, directReadFd_};
  fd_ = directFd_ = directReadFd_ = -1;
  for (char* bounce : bounces_) std::free(bounce);
  bounces_.clear();
  auto closeBoth = [fds] {
    for (int fd : fds)
      if (fd >= 0) ClosePrivateFd(fd);
  };
  struct stat st;
  const bool large = removed_ && fds[0] >= 0 && real_fstat(fds[0], &st) == 0 &&
                     static_cast<uint64_t>(st.st_blocks) * 512 >= kBackgroundCloseBytes;
  if (large) {
    try {
      StartNamedThread("upload_copy_rm", closeBoth).detach();
      return;
    } catch (const std::system_error&) {
      // No thread to be had: the caller waits instead.
    }
  }
  closeBoth();
}

std::unique_ptr<PendingUpload> PendingUpload::Begin(const CLOUDURI& uri) {
  KeepErrno keep;
  if (!PendingUploadStore()) return nullptr;
  std::string folder = PendingUploadFolder();
  if (folder.empty()) return nullptr;
  std::unique_ptr<PendingUpload> copy(new PendingUpload);
  copy->uri_ = uri;
  copy->owner_ = getpid();
  copy->ownerStart_ = OwnStartTicks();
  char name[96];
  snprintf(name, sizeof name, "%s%d-%llu-%u", kNamePrefix, static_cast<int>(copy->owner_),
           static_cast<unsigned long long>(NowMs()), g_sequence.fetch_add(1));
  copy->name_ = name;
  // Out of the program's numbers: the copy lives until the upload ends,
  // across calls in which the program may dup2 onto any number it has free.
  auto create = [&copy, &name](const std::string& in) {
    copy->dataPath_ = in + name;
    copy->fd_ = MoveToPrivateRange(
        real_open(copy->dataPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  };
  create(folder);
  if (copy->fd_ < 0 && errno == ENOENT) {
    ForgetKnownFolder();
    folder = PendingUploadFolder();
    if (!folder.empty()) create(folder);
  }
  if (copy->fd_ < 0) {
    CloudLogPrintf(LOG_DEBUG, "No copy of the upload of %s: %s cannot be made (%s)", CLOUDURI::ToUri(uri).c_str(),
                   copy->dataPath_.c_str(), strerror(errno));
    return nullptr;
  }
  copy->direct_ = true;  // the direct descriptor is opened by the first write large enough for it
  copy->active_ = true;
  bool saved = false;
  {
    std::lock_guard<std::mutex> lock(copy->mutex_);
    saved = copy->Save(nullptr);
  }
  if (saved) return copy;
  (void)real_unlink(copy->dataPath_.c_str());
  copy->active_ = false;
  return nullptr;
}

bool PendingUpload::AnyLeft() {
  std::string folder = PendingUploadFolder();
  return !folder.empty() && !CopyNames(folder, 1).empty();
}

std::vector<std::unique_ptr<PendingUpload>> PendingUpload::ClaimOrphans(const std::string& scheme) {
  std::vector<std::unique_ptr<PendingUpload>> claimed;
  std::string folder = PendingUploadFolder();
  if (folder.empty()) return claimed;
  std::vector<std::string> names = CopyNames(folder, SIZE_MAX);
  // Most processes find none: they never open the store for this.
  SharePersist* store = names.empty() ? nullptr : PendingUploadStore();
  if (!store) return claimed;
  names = OrphanCandidates(*store, names, scheme);
  for (const std::string& name : names) {
    std::unique_ptr<PendingUpload> copy(new PendingUpload);
    {
      // One write session for the test and the claim: a second process
      // that starts at the same moment finds the record already ours.
      WriteSession session = store->BeginWriteSession(1, "PendingUpload::ClaimOrphans");
      const SpRecordBase* base = session.GetBase(KeyOf(name));
      std::vector<std::string> texts;
      if (!ReadTexts(base, &texts) || texts[0] != scheme) continue;
      const auto* record = reinterpret_cast<const SpPendingUploadRecord*>(base);
      if (!OwnerIsGone(*record)) continue;
      copy->uri_.scheme = texts[0];
      copy->uri_.bucket = texts[1];
      copy->uri_.prefix = texts[2];
      copy->uri_.name = texts[3];
      copy->sessionId_ = texts[4];
      copy->size_ = record->size;
      copy->closed_ = record->closed != 0;
      copy->name_ = name;
      copy->dataPath_ = folder + name;
      copy->owner_ = getpid();
      copy->ownerStart_ = OwnStartTicks();
      copy->claimed_ = true;
      copy->active_ = true;
      std::lock_guard<std::mutex> lock(copy->mutex_);
      if (!copy->Save(&session)) copy->active_ = false;
    }
    if (!copy->active_) continue;
    copy->fd_ = MoveToPrivateRange(real_open(copy->dataPath_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (copy->fd_ < 0) {
      copy->Drop();  // the file is gone: nothing is left to send
      continue;
    }
    claimed.push_back(std::move(copy));
  }
  return claimed;
}

bool PendingUpload::Mine() const { return owner_ == getpid(); }

bool PendingUpload::Save(WriteSession* within) {
  SharePersist* store = PendingUploadStore();
  if (!store) return false;
  std::string texts;
  for (const std::string* text : {&uri_.scheme, &uri_.bucket, &uri_.prefix, &uri_.name, &sessionId_}) {
    texts += *text;
    texts += '\0';
  }
  std::vector<uint64_t> block((sizeof(SpPendingUploadRecord) + texts.size() + 7) / 8, 0);
  auto* record = reinterpret_cast<SpPendingUploadRecord*>(block.data());
  record->base.objectClass = kSpPendingUploadClass;
  record->base.maxRecordSize = static_cast<uint32_t>(sizeof(SpPendingUploadRecord) + texts.size());
  record->base.preparePgTransID = 1;
  record->base.SetExpiry(kNeverExpires);
  record->owner = owner_;
  record->closed = closed_ ? 1 : 0;
  record->ownerStart = ownerStart_;
  record->size = size_;
  record->textBytes = static_cast<uint32_t>(texts.size());
  memcpy(record + 1, texts.data(), texts.size());
  if (within) return within->Put(KeyOf(name_), &record->base);
  WriteSession session = store->BeginWriteSession(1, "PendingUpload::Save");
  return session.Put(KeyOf(name_), &record->base);
}

bool PendingUpload::Write(const void* data, uint64_t offset, uint64_t length, bool* wentDirect) {
  KeepErrno keep;
  if (wentDirect) *wentDirect = false;
  if (claimed_) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return false;
  }
  // The part of a page before the first page boundary, then the whole
  // pages by direct I/O, then what is left through the page cache.
  const char* bytes = static_cast<const char*>(data);
  const uint64_t head = std::min(length, (kDirectIoAlignment - offset % kDirectIoAlignment) % kDirectIoAlignment);
  bool written = false;
  {
    std::lock_guard<std::mutex> turn(writeTurnMutex_);
    const uint64_t direct = WriteDirect(bytes + head, offset + head, length - head);
    const uint64_t rest = head + direct;
    written = WriteAllAt(fd_, bytes, offset, head) && WriteAllAt(fd_, bytes + rest, offset + rest, length - rest);
    if (wentDirect) *wentDirect = written && direct > 0;
  }
  if (written) {
    // An empty write makes the file no longer.
    uint64_t end = writtenEnd_.load(std::memory_order_relaxed);
    while (length > 0 && end < offset + length && !writtenEnd_.compare_exchange_weak(end, offset + length)) {
    }
    return true;
  }
  CloudLogPrintf(LOG_WARNING, "The copy %s of the upload of %s stops: %s", dataPath_.c_str(),
                 CLOUDURI::ToUri(uri_).c_str(), strerror(errno));
  Drop();
  return false;
}

int PendingUpload::DirectFd() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (directFd_ < 0 && direct_) {
    directFd_ = OpenDirectTwin(AT_FDCWD, dataPath_.c_str(), fd_, O_WRONLY);
    if (directFd_ < 0) direct_ = false;
  }
  return directFd_;
}

uint64_t PendingUpload::WriteDirect(const char* bytes, uint64_t offset, uint64_t length) {
  if (!direct_ || !DirectAligned(bytes)) return 0;
  const uint64_t pages = length / kDirectIoAlignment * kDirectIoAlignment;
  if (pages < kDirectFromBytes) return 0;
  const int directFd = DirectFd();
  if (directFd < 0) return 0;
  uint64_t done = 0;
  while (done < pages) {
    ssize_t n = real_pwrite(directFd, bytes + done, pages - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) done += static_cast<uint64_t>(n);
    // A short write off a page boundary leaves the rest to the page cache;
    // so does a failure, which the cached write reports if it is real.
    if (n <= 0 || !DirectAligned(done)) {
      if (n < 0 && errno == EINVAL) direct_ = false;  // this file system wants other alignments
      break;
    }
  }
  return done;
}

void PendingUpload::SessionOpened(const std::string& uploadId) {
  KeepErrno keep;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_ || !Mine()) return;
  sessionId_ = uploadId;
  (void)Save(nullptr);
}

void PendingUpload::WriterClosed(uint64_t size) {
  KeepErrno keep;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_ || !Mine() || claimed_) return;
  // A hole at the end was never written: the file must still end there.
  // One the writes already ended at that size (the file was made empty)
  // needs no cut.
  if (writtenEnd_.load() != size && real_ftruncate(fd_, static_cast<off_t>(size)) != 0) return;
  size_ = size;
  closed_ = true;
  (void)Save(nullptr);
}

void PendingUpload::Finish(bool keepFile) {
  KeepErrno keep;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_ || !Mine()) return;
  active_ = false;
  if (!keepFile) removed_ = real_unlink(dataPath_.c_str()) == 0;
  if (SharePersist* store = PendingUploadStore()) {
    WriteSession session = store->BeginWriteSession(1, "PendingUpload::Finish");
    (void)session.Erase(KeyOf(name_));
  }
}

void PendingUpload::Landed() { Finish(false); }

void PendingUpload::Drop() { Finish(false); }

void PendingUpload::Failed(int error) {
  KeepErrno keep;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_ || !Mine()) return;
  }
  Finish(true);
  Announce(error);
}

void PendingUpload::Interrupted(int error) {
  KeepErrno keep;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_ || !Mine()) return;
  }
  Announce(error);
}

void PendingUpload::Announce(int error) const {
  std::string uri = CLOUDURI::ToUri(uri_);
  const char* why = strerror(error != 0 ? error : EIO);
  real_fprintf(stderr, "tavo: upload of %s failed: %s; its data is kept in %s\n", uri.c_str(), why,
               dataPath_.c_str());
  CloudLog* log = CloudLog::Instance();
  if (log && log->output() != stderr)
    CloudLogPrintf(LOG_ERROR, "upload of %s failed: %s; its data is kept in %s", uri.c_str(), why, dataPath_.c_str());
}

int64_t PreadOf(int fd, void* buf, uint64_t length, uint64_t offset) {
  ssize_t n;
  do n = real_pread(fd, buf, length, static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  return n;
}

int64_t PendingUpload::ReadAt(void* buf, uint64_t length, uint64_t offset) const {
  return PreadOf(fd_, buf, length, offset);
}

int PendingUpload::DirectReadFd() const {
  std::lock_guard<std::mutex> lock(readMutex_);
  if (directReadFd_ < 0 && directReads_) {
    directReadFd_ = OpenDirectTwin(AT_FDCWD, dataPath_.c_str(), fd_, O_RDONLY);
    if (directReadFd_ < 0) directReads_ = false;
  }
  return directReadFd_;
}

char* PendingUpload::TakeBounce() const {
  {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (!bounces_.empty()) {
      char* bounce = bounces_.back();
      bounces_.pop_back();
      return bounce;
    }
  }
  return static_cast<char*>(std::aligned_alloc(kDirectIoAlignment, kBounceBytes));
}

void PendingUpload::GiveBounce(char* bounce) const {
  std::lock_guard<std::mutex> lock(readMutex_);
  bounces_.push_back(bounce);
}

int64_t PendingUpload::ReadDirectAt(void* buf, uint64_t length, uint64_t offset) const {
  const int directFd = DirectReadFd();
  char* bounce = directFd >= 0 ? TakeBounce() : nullptr;
  if (!bounce) return ReadAt(buf, length, offset);
  // Whole blocks around the range, as many as the bounce buffer holds.
  const uint64_t start = offset / kDirectIoAlignment * kDirectIoAlignment;
  const uint64_t skip = offset - start;
  const uint64_t blocks = (skip + length + kDirectIoAlignment - 1) / kDirectIoAlignment;
  const uint64_t span = std::min(kBounceBytes, blocks * kDirectIoAlignment);
  ssize_t got;
  do got = real_pread(directFd, bounce, span, static_cast<off_t>(start));
  while (got < 0 && errno == EINTR);
  const int error = errno;
  uint64_t copied = 0;
  if (got > 0 && static_cast<uint64_t>(got) > skip) {
    copied = std::min(static_cast<uint64_t>(got) - skip, length);
    memcpy(buf, bounce + skip, copied);
  }
  GiveBounce(bounce);
  if (got >= 0) return static_cast<int64_t>(copied);
  if (error == EINVAL) {
    std::lock_guard<std::mutex> lock(readMutex_);
    directReads_ = false;  // this file system wants other alignments
  }
  return ReadAt(buf, length, offset);
}
