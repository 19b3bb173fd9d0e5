#include "twine/ShadowCreation.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "clientfs/ClientFS.h"
#include "clientfs/ClientFile.h"
#include "clientfs/CloudClientWriteFile.h"
#include "clientfs/RemoteClientFS.h"
#include "common/CloudLog.h"
#include "common/SyncPoint.h"
#include "libc/RealFunctions.h"
#include "twine/CloudPath.h"
#include "twine/LocalDescriptors.h"
#include "twine/LocalPaths.h"
#include "twine/LockBytes.h"
#include "twine/ShadowFile.h"

namespace twine {

namespace {

// Large blocks keep the upload's parts filling with few calls; the object's
// bytes and the whole-file lock held around the copy are the same.
constexpr size_t kCopyBlock = 1 << 20;

// Writes the header and the URI with its NUL, then the file's owner and mode.
bool WriteTemporaryShadow(int fd, const struct stat& st, const std::string& uri) {
  if (!WriteShadowStruct(fd, MakeShadowStruct(static_cast<int32_t>(st.st_mode), st.st_size))) return false;
  ssize_t want = static_cast<ssize_t>(uri.size() + 1);
  if (real_pwrite(fd, uri.c_str(), static_cast<size_t>(want), kShadowHeaderSize) != want) return false;
  return real_fchown(fd, st.st_uid, st.st_gid) == 0 && real_fchmod(fd, st.st_mode & 07777) == 0;
}

// The source's bytes into a new object; true when the object reports them
// all (its close, under O_SYNC the upload's end, included).
bool WriteObject(const std::string& path, int source, const struct stat& st, const std::string& uri, ClientFS& cloud) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_SYNC;
  // The local file stays until the object is complete and a crash before
  // then leaves it in place, so the upload needs no copy of its own.
  auto* remote = dynamic_cast<RemoteClientFS*>(&cloud);
  std::unique_ptr<ClientFile> object =
      remote ? remote->remoteOpen(CloudPathOf(uri).c_str(), flags, 0666, RemoteClientFS::kOpenSourceKept)
             : cloud.open(CloudPathOf(uri).c_str(), flags, 0666);
  if (!object) {
    CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker failed to open destination %s for %s errno:%d",
                   uri.c_str(), path.c_str(), errno);
    return false;
  }
  // The local file is locked and checked unchanged after the close, so the
  // parts can go up from it rather than each from a buffer of its own.
  if (auto* cloudFile = dynamic_cast<CloudClientWriteFile*>(object.get())) cloudFile->SendPartsFrom(source);
  std::vector<char> buffer(kCopyBlock);
  int64_t copied = 0;
  bool ok = true;
  while (ok) {
    ssize_t n = real_pread(source, buffer.data(), buffer.size(), copied);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      if (!ok)
        CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker failed to read %s errno:%d", path.c_str(), errno);
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = object->write(buffer.data() + done, static_cast<size_t>(n - done));
      ok = w > 0;
      if (ok) done += w;
      if (!ok)
        CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker failed to write %s errno:%d", path.c_str(), errno);
    }
    copied += n;
  }
  int e = errno;
  ok = object->close() == 0 && ok;
  if (!ok) {
    if (errno == 0) errno = e != 0 ? e : EIO;
    return false;
  }
  CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker %s copied: %ld bytes to %s", path.c_str(),
                 static_cast<long>(copied), uri.c_str());
  if (copied != st.st_size) {
    CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker failed size mismatch after copy %s %ld %ld",
                   path.c_str(), static_cast<long>(copied), static_cast<long>(st.st_size));
    errno = EIO;
    return false;
  }
  struct stat stored{};
  return cloud.stat(CloudPathOf(uri).c_str(), &stored, false, nullptr) == 0 &&
         stored.st_size == st.st_size;
}

bool SameContent(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

bool MigrateFileToObject(const std::string& path, const std::string& uri, ClientFS& cloud) {
  return MigrateFileToObject(path, [&uri](const struct stat&) { return uri; }, cloud);
}

bool MigrateFileToObject(const std::string& path, const ObjectUriChooser& chooseUri, ClientFS& cloud) {
  LocalName local = SplitLocalName(path);
  int dir = OpenDirectoryOf(local);
  if (dir < 0) return false;
  int source = real_openat(dir, local.name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct stat st{};
  if (source < 0)
    CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker failed to open %s errno:%d", path.c_str(), errno);
  if (source < 0 || real_fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = source < 0 || S_ISREG(st.st_mode) ? errno : EINVAL;
    CloseLocalDescriptor(source);
    real_close(dir);
    errno = e;
    return false;
  }
  // Every Twine user of the local file holds lock bytes on it.
  if (!LockRange(source, 0, INT64_MAX - 1, false, false)) {
    CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker failed to lock %s errno:%d", path.c_str(), errno);
    CloseLocalDescriptor(source);
    real_close(dir);
    errno = EBUSY;
    return false;
  }
  tavo::SyncPoint("twine.source.locked");
  // The status under the lock: what the object and the shadow record.
  errno = 0;
  const std::string uri = real_fstat(source, &st) == 0 ? chooseUri(st) : "";
  if (uri.empty()) {
    int e = errno != 0 ? errno : ECANCELED;
    CloseLocalDescriptor(source);
    real_close(dir);
    errno = e;
    return false;
  }
  const std::string shadowName = std::string(kShadowMarker) + local.name;
  const std::string temporaryName = shadowName + std::string(kTemporaryShadowSuffix);
  const std::string shadowPath = ShadowPathBeside(path);
  auto fail = [&](int fd, bool objectWritten) {
    int e = errno;
    if (fd >= 0) {
      (void)real_unlinkat(dir, temporaryName.c_str(), 0);
      real_close(fd);
    }
    if (objectWritten) (void)cloud.remove(CloudPathOf(uri).c_str());  // a failed removal is logged by the back end
    CloseLocalDescriptor(source);
    real_close(dir);
    errno = e;
    return false;
  };

  int temporary = real_openat(dir, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (temporary < 0) {
    CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker failed to create shadow %s errno:%d", path.c_str(), errno);
    return fail(-1, false);
  }
  if (!WriteTemporaryShadow(temporary, st, uri)) {
    CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker failed to write temp shadow metadata %s errno:%d",
                   path.c_str(), errno);
    return fail(temporary, false);
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (real_futimens(temporary, times) != 0)
    CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker failed to set utimensat shadow %s errno:%d",
                   shadowPath.c_str(), errno);
  if (real_fsync(temporary) != 0) return fail(temporary, false);
  tavo::SyncPoint("twine.shadow.temporary");

  struct stat after{};
  if (!WriteObject(path, source, st, uri, cloud) || real_fstat(source, &after) != 0 || !SameContent(st, after)) {
    if (errno == 0) errno = EIO;
    return fail(temporary, true);
  }
  tavo::SyncPoint("twine.object.written");

  if (real_renameat(dir, temporaryName.c_str(), dir, shadowName.c_str()) != 0) {
    CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker failed to rename temp shadow %s errno:%d",
                   path.c_str(), errno);
    return fail(temporary, true);
  }
  tavo::SyncPoint("twine.shadow.named");
  // From here the shadow is whole: while the local name still exists the
  // file counts as local, so a kill before the unlink loses nothing.
  if (real_unlinkat(dir, local.name.c_str(), 0) != 0) {
    CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker failed to rename to shadow %s errno:%d",
                   path.c_str(), errno);
    int e = errno;
    (void)real_unlinkat(dir, shadowName.c_str(), 0);
    real_close(temporary);
    errno = e;
    return fail(-1, true);
  }
  (void)real_fsync(dir);  // the names' change survives a power loss; the data is in the object already
  tavo::SyncPoint("twine.source.removed");
  real_close(temporary);
  CloseLocalDescriptor(source);
  real_close(dir);
  return true;
}

}  // namespace twine
