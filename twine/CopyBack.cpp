#include "twine/CopyBack.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "clientfs/ClientFS.h"
#include "clientfs/ClientFile.h"
#include "common/CloudLog.h"
#include "common/SyncPoint.h"
#include "libc/RealFunctions.h"
#include "twine/CloudPath.h"
#include "twine/LocalDescriptors.h"
#include "twine/LocalPaths.h"
#include "twine/ShadowFile.h"

namespace twine {

namespace {

// Reads this large keep the object's reader streaming with few calls; the
// bytes copied and every lock step around the copy stay the same.
constexpr size_t kCopyBlock = 1 << 20;
// The copy is synced before it takes the file's name; the disk starts on
// each such step as soon as it is written, so that the final sync waits
// only for the last one instead of the whole file.
constexpr int64_t kWritebackStep = 8 << 20;

// A name no other copy-back of this or another process uses: hidden,
// with the pid and a per-process count.
std::string TemporaryName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return std::string(kShadowMarker) + name + "." + std::to_string(getpid()) + "." +
         std::to_string(counter.fetch_add(1)) + std::string(kCopyBackSuffix);
}

// Copies the object's bytes into out; the count copied, or -1.
int64_t CopyBytes(ClientFile& object, int out, const std::string& path) {
  std::vector<char> buffer(kCopyBlock);
  int64_t copied = 0;
  int64_t writtenBack = 0;
  for (;;) {
    ssize_t n = object.pread(buffer.data(), buffer.size(), copied);
    if (n < 0) {
      CloudLogPrintf(LOG_WARNING, "TTFS: copy read %s %d", path.c_str(), errno);
      return -1;
    }
    if (n == 0) return copied;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = real_pwrite(out, buffer.data() + done, static_cast<size_t>(n - done), copied + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        CloudLogPrintf(LOG_WARNING, "TTFS: copy write %s %d", path.c_str(), errno);
        return -1;
      }
      done += w;
    }
    copied += n;
    if (copied - writtenBack >= kWritebackStep) {
      // Only a start: a failure here shows in the final fsync.
      (void)sync_file_range(out, writtenBack, copied - writtenBack, SYNC_FILE_RANGE_WRITE);
      writtenBack = copied;
    }
  }
}

}  // namespace

bool CopyObjectToFile(ClientFS& cloud, const std::string& uri, const std::string& path,
                      const struct stat& saved) {
  CloudLogPrintf(LOG_TRACE, "TTFS: copy from %s to %s source object:%d", uri.c_str(), path.c_str(), 0);
  std::unique_ptr<ClientFile> object = cloud.open(CloudPathOf(uri).c_str(), O_RDONLY, 0);
  if (!object) {
    CloudLogPrintf(LOG_WARNING, "TTFS: copy open src %s %d", path.c_str(), errno);
    return false;
  }
  LocalName local = SplitLocalName(path);
  int dir = OpenDirectoryOf(local);
  std::string temporary = TemporaryName(local.name);
  int out = dir < 0 ? -1
                    : real_openat(dir, temporary.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    CloudLogPrintf(LOG_WARNING, "TTFS: copy open dest %s %d", path.c_str(), errno);
    if (dir >= 0) real_close(dir);
    object->close();
    return false;
  }
  tavo::SyncPoint("twine.copy.temporary");
  struct stat reported{};
  bool ok = cloud.stat(CloudPathOf(uri).c_str(), &reported, false, nullptr) == 0;
  if (!ok) reported.st_size = -1;  // an unknown size never matches a count
  CloudLogPrintf(LOG_TRACE, "TTFS: copy reported size: %lu %s",
                 static_cast<unsigned long>(reported.st_size), path.c_str());
  int64_t copied = CopyBytes(*object, out, path);
  ok = copied >= 0;
  if (ok) {
    CloudLogPrintf(LOG_TRACE, "TTFS: copied=%lu reported size:%lu %s", static_cast<unsigned long>(copied),
                   static_cast<unsigned long>(reported.st_size), path.c_str());
    if (copied != reported.st_size) {
      CloudLogPrintf(LOG_WARNING, "TTFS: copy size mismatch %s", path.c_str());
      ok = false;
    }
  }
  if (ok) {
    ApplySavedStatus(out, saved);  // a failure leaves the caller's own owner or mode: no data is at stake
    ok = real_fsync(out) == 0;
    if (!ok) CloudLogPrintf(LOG_WARNING, "TTFS: copy write %s %d", path.c_str(), errno);
  }
  if (ok) {
    tavo::SyncPoint("twine.copy.complete");
    ok = real_renameat(dir, temporary.c_str(), dir, local.name.c_str()) == 0;
    if (!ok) CloudLogPrintf(LOG_WARNING, "TTFS: copy rename %s %d", path.c_str(), errno);
  }
  int saved_errno = errno;
  if (!ok) (void)real_unlinkat(dir, temporary.c_str(), 0);  // never leave a partial copy behind
  else (void)real_fsync(dir);  // the new name survives a power loss
  CloseLocalDescriptor(out);  // under the file's name now, which a program may have opened
  real_close(dir);
  object->close();
  errno = saved_errno;
  return ok;
}

}  // namespace twine
