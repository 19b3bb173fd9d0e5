// Server-side copy on S3: CopyObject for the shared rename and move
// (cloud/objectfs/ObjectMoveOps.cpp), then the tags and the ACL.
#include <errno.h>

#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "clientfs/RemoteCopyFileSystem.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "common/CloudLog.h"
#include "common/NamedThread.h"
#include "metacache/S3CachedMetadata.h"
#include "upload/S3CopyFileHandler.h"
#include "upload/WriteCache.h"

namespace {

bool EndsWithSlash(const std::string& path) { return !path.empty() && path.back() == '/'; }

// Runs body on a thread of its own, or at once on the caller's when no
// thread can be made; what body writes is read after joining the thread
// returned (not joinable in the second case).
std::thread RunBeside(const char* name, const std::function<void()>& body) {
  try {
    return StartNamedThread(name, body);
  } catch (const std::system_error&) {
    body();
    return {};
  }
}

// The source's tags and ACL for a copy's clone, each read on a thread of
// its own while the copy runs. Some gateways answer every GET with a body
// only after the client's delayed acknowledgement (~40 ms): read one after
// another once the copy was done, these reads were a third of the time of
// a rename of a large file.
class CloneReads {
 public:
  CloneReads(const std::shared_ptr<S3Client>& destinationClient, const CLOUDURI& source,
             const std::shared_ptr<S3Client>& sourceClient) {
    tagsThread_ = RunBeside("s3_clone_tags", [this, destinationClient, source, sourceClient] {
      tags_ = destinationClient->ReadTagsToClone(source, sourceClient);
    });
    aclThread_ = RunBeside("s3_clone_acl", [this, destinationClient, source, sourceClient] {
      acl_ = destinationClient->ReadAclToClone(source, sourceClient);
    });
  }
  CloneReads(const CloneReads&) = delete;
  CloneReads& operator=(const CloneReads&) = delete;
  ~CloneReads() { Wait(); }

  // Returns once both reads are done. Only the thread that made this may
  // call it or the two below.
  void Wait() {
    if (tagsThread_.joinable()) tagsThread_.join();
    if (aclThread_.joinable()) aclThread_.join();
  }
  const S3CloneRead& Tags() {
    Wait();
    return tags_;
  }
  const S3CloneRead& Acl() {
    Wait();
    return acl_;
  }

 private:
  std::thread tagsThread_, aclThread_;
  S3CloneRead tags_, acl_;  // written by their threads, read after the joins
};

}  // namespace

int S3ClientFS::CopyObject(const std::string& from, const std::string& to, bool updateCache, bool noReplace) {
  return ServerCopy(from, to, 0, updateCache, {}, noReplace);
}

int S3ClientFS::ServerCopy(const std::string& from, const std::string& to, int, bool updateCache,
                           const std::vector<std::pair<std::string, std::string>>& metadata, bool noReplace) {
  const int saved = errno;
  const bool writeCondition = matchesWriteConditionPattern(to);
  const std::string fromUri = ToUriString(from.c_str());
  const std::string toUri = ToUriString(to.c_str());
  const CLOUDURI source = ParseUri(fromUri.c_str());
  const CLOUDURI destination = ParseUri(toUri.c_str());
  if (IsBucketRoot(source) || IsBucketRoot(destination)) {
    CloudLogPrintf(LOG_TRACE, "Invalid to call API copy object for non-objects. source %s and dest %s",
                   from.c_str(), to.c_str());
    errno = ENOSYS;
    return -1;
  }
  S3CachedMetadata& cache = Cache();
  WaitWhileEitherIsBusy(source, fromUri, destination, toUri);

  std::shared_ptr<S3Client> sourceClient = ClientFor(fromUri, false);
  std::shared_ptr<S3Client> destinationClient = ClientFor(toUri, false);
  if (!sourceClient || !destinationClient) {
    CloudLogPrintf(LOG_WARNING, "Clients for specified buckets not available");
    errno = EINVAL;
    return -1;
  }
  if (!CheckPathLimits(source) || !CheckPathLimits(destination)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (EndsWithSlash(from) != EndsWithSlash(to)) {
    CloudLogPrintf(LOG_DEBUG, "Invalid to call API copy object with non-matching suffixes for source %s and dest %s",
                   from.c_str(), to.c_str());
    errno = ENOSYS;
    return -1;
  }
  if (!CanCopyBetween(fromUri.c_str(), toUri.c_str())) {
    errno = EXDEV;
    return -1;
  }
  uint64_t size = 0;
  if (cache.GetObjectSize(fromUri, sourceClient, &size) != 0) size = 0;
  uint32_t objectFlags = 0;
  (void)cache.TestObjectFlags(fromUri, sourceClient, &objectFlags);
  queue_->Cancel(destination, false, false);

  // Without conditional writes the destination is overwritten, whatever
  // the caller asked.
  const bool effectiveNoReplace = (noReplace || writeCondition) && destinationClient->credentials.write_condition;
  // A Corvex server first gets one CopyObject for the whole object; if
  // that fails, the normal copy follows once.
  const int attempts = destinationClient->credentials.server_type == Credentials::kCorvex ? 2 : 1;
  RemoteCopyFileSystem copyFileSystem(this);
  int lastError = EIO;
  bool copied = false;
  std::optional<CloneReads> clone;
  for (int attempt = 0; attempt < attempts && !copied; ++attempt) {
    const bool flat = attempts == 2 && attempt == 0;
    S3CopyFileHandler handler(&copyFileSystem, sourceClient, source, destination, size, objectFlags, metadata,
                              false, effectiveNoReplace, flat);
    if (int check = CheckCopySource(handler, destinationClient, from, to, saved); check != 0) return check;
    // A directory without its object whose destination marker was made:
    // there is no object to copy.
    if (handler.Failed()) {
      copied = true;
      break;
    }
    if (!clone) {
      clone.emplace(destinationClient, source, sourceClient);
      // A copy onto itself (new metadata) may lose the tags it is to keep:
      // they are read before it starts.
      if (fromUri == toUri) clone->Wait();
    }
    const int result = handler.Start(destinationClient);
    if (result == 0) {
      copied = true;
    } else {
      lastError = result > 0 ? result : (handler.ErrorCode() != 0 ? handler.ErrorCode() : EIO);
    }
  }
  if (!copied) {
    if (lastError != EEXIST) CloudLogPrintf(LOG_ERROR, "Failed to copy: %s to %s", from.c_str(), to.c_str());
    errno = lastError;
    return -1;
  }

  if (objectFlags & kSpCreateRequested)
    (void)cache.map.SetNeedsCreateSynchronization(fromUri, cache.map.NextCacheTransId(), false);
  if (!clone) clone.emplace(destinationClient, source, sourceClient);
  if (destinationClient->WriteClonedTags(destination, clone->Tags()) != 0)
    CloudLogPrintf(LOG_WARNING, "Failed to clone tags for %s to %s", from.c_str(), to.c_str());
  if (destinationClient->WriteClonedAcl(source, destination, clone->Acl(), true) != 0)
    CloudLogPrintf(LOG_WARNING, "Failed to clone ACL for %s to %s", from.c_str(), to.c_str());
  if (updateCache) (void)cache.InsertCopy(cache.map.NextCacheTransId(), fromUri, toUri, false, 0);
  errno = saved;
  return 0;
}

int S3ClientFS::CheckCopySource(S3CopyFileHandler& handler, const std::shared_ptr<S3Client>& destination,
                                const std::string& from, const std::string& to, int savedErrno) {
  if (!handler.Failed()) return 0;
  if (handler.ErrorCode() != ENOENT) {
    errno = handler.ErrorCode() != 0 ? handler.ErrorCode() : EIO;
    return -1;
  }
  if (!EndsWithSlash(from)) {
    errno = ENOENT;
    return -1;
  }
  // A directory that exists only as a prefix of its objects.
  if (!fileType(from.c_str(), false)) {
    errno = handler.ErrorCode();
    return -1;
  }
  if (!destination->credentials.directory_markers) return -2;
  (void)mkdir(to.c_str(), 0);
  errno = savedErrno;
  return 0;
}

