#include "cloud/s3/fs/S3UploadResume.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "clientfs/S3WriteFile.h"
#include "cloud/client/GetClient.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "common/CloudLog.h"
#include "upload/PendingUpload.h"
#include "upload/S3UploadFileHandler.h"
#include "upload/WriteCache.h"

namespace {

constexpr uint64_t kBlock = 8 * 1048576;

// The background pass of one process: a forked child has none of its own.
struct BackgroundPass {
  std::mutex mutex;
  std::condition_variable ended;
  pid_t pid = 0;
  bool running = false;
};

BackgroundPass& Pass() {
  static BackgroundPass* pass = new BackgroundPass;  // lives to the process's end: the thread may outlive exit's wait
  return *pass;
}

// Sends the copy's bytes as a new upload that waits in close; the copy
// settles with it (landed: removed; failed: kept and reported).
bool Upload(std::unique_ptr<PendingUpload> copy, const std::shared_ptr<S3Client>& client, WriteCache& cache) {
  const CLOUDURI uri = copy->Uri();
  const uint64_t size = copy->Size();
  S3WriteFileCloud cloud(client, &cache);
  if (size == 0) {
    if (cloud.CreateEmptyFile(uri) != 0) {
      copy->Failed(EIO);
      return false;
    }
    copy->Landed();
    return true;
  }
  UploadStart start;
  start.uri = uri;
  start.keepContent = false;
  start.synchronous = true;
  std::shared_ptr<CloudUploadFileHandler> handler = cloud.MakeHandler(start);
  handler->AdoptPending(std::move(copy));
  int id = cache.Register(handler, uri);
  if (id < 0) return false;  // the copy stays with its record, for a later pass
  std::vector<char> buffer(kBlock);
  for (uint64_t at = 0; at < size;) {
    int64_t n = handler->PendingCopy()->ReadAt(buffer.data(), std::min(kBlock, size - at), at);
    bool deltaFull = false;
    uint64_t end = 0;
    if (n <= 0 || cache.Write(id, buffer.data(), at, static_cast<uint64_t>(n), at, &deltaFull, &end) != n) {
      // A short copy must never complete as the object.
      errno = n <= 0 ? EIO : errno;
      handler->Abort();
      break;
    }
    at += static_cast<uint64_t>(n);
  }
  return cache.Close(id) == 0;
}

}  // namespace

int ResumeS3Uploads(S3ClientManager& manager) {
  std::vector<std::unique_ptr<PendingUpload>> copies = PendingUpload::ClaimOrphans("s3");
  if (copies.empty()) return 0;
  std::unique_ptr<WriteCache> cache;
  int landed = 0;
  for (std::unique_ptr<PendingUpload>& copy : copies) {
    const std::string uri = CLOUDURI::ToUri(copy->Uri());
    CloudLogPrintf(LOG_DEBUG, "Resuming the upload of %s from %s", uri.c_str(), copy->DataPath().c_str());
    std::shared_ptr<S3Client> client = GetClient<S3Client>(manager, uri, true);
    if (!client || !client->GetSdkClient()) {
      copy->Failed(EACCES);
      continue;
    }
    // The killed writer's session holds parts nobody will complete.
    if (!copy->SessionId().empty()) (void)S3UploadFileHandler::AbortSession(client, copy->Uri(), copy->SessionId());
    if (!copy->WriterHadClosed()) {
      copy->Failed(ECANCELED);  // the program never finished the file: it is not the object's to replace
      continue;
    }
    if (!cache) cache = std::make_unique<WriteCache>(UpstreamSettings::FromSystem());
    if (Upload(std::move(copy), client, *cache)) ++landed;
  }
  return landed;
}

void StartS3UploadResume() {
  // Most processes find nothing to resume: they start no thread for it.
  if (!PendingUpload::AnyLeft()) return;
  BackgroundPass& pass = Pass();
  {
    std::lock_guard<std::mutex> lock(pass.mutex);
    if (pass.pid == getpid()) return;
    pass.pid = getpid();
    pass.running = true;
  }
  std::unique_ptr<std::thread> thread = StartNamedThread("s3_resume", [&pass] {
    (void)ResumeS3Uploads(S3ClientManager::Inst());
    std::lock_guard<std::mutex> lock(pass.mutex);
    pass.running = false;
    pass.ended.notify_all();
  });
  if (thread) {
    thread->detach();
    return;
  }
  std::lock_guard<std::mutex> lock(pass.mutex);
  pass.running = false;
}

bool WaitForS3UploadResume(std::chrono::milliseconds limit) {
  BackgroundPass& pass = Pass();
  std::unique_lock<std::mutex> lock(pass.mutex);
  if (pass.pid != getpid()) return true;
  return pass.ended.wait_for(lock, limit, [&pass] { return !pass.running; });
}
