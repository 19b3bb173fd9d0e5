#include "clientfs/GSWriteFile.h"

#include "clientfs/GSReadFile.h"
#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/client/GSOps.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "upload/GSFlatUploadFileHandler.h"
#include "upload/GSParallelUploadFileHandler.h"
#include "upload/WriteCache.h"

namespace {

// Read once: every GCS upload of the process uses the same handler.
bool UseParallelUploads() {
  static const bool parallel = [] {
    const bool set = GetEnv("GS_SPEEDUP") != nullptr;
    if (set) CloudLogPrintf(LOG_TRACE, "%s", "Using parallel");
    return set;
  }();
  return parallel;
}

// The default part rules of the process's handler.
GSUploadFileHandler::Params DefaultRules() {
  GSUploadFileHandler::Params params;
  if (UseParallelUploads()) {
    params.bounds.defaultMinMiB = 8;
    params.bounds.defaultMaxMiB = 256;
    params.bounds.defaultInterval = 1000;
    params.doublingParts = {30, 80};
  } else {
    params.bounds.defaultMinMiB = 4;
    params.bounds.defaultMaxMiB = 512;
    params.bounds.defaultInterval = 1;
  }
  return params;
}

}  // namespace

GSWriteFileCloud::GSWriteFileCloud(std::shared_ptr<GSClient> client, WriteCache* cache)
    : client_(std::move(client)), cache_(cache ? cache : WriteCache::Instance()) {}

CLOUDURI GSWriteFileCloud::Parse(const std::string& path) { return ReadFileCloud<GSClient>::Parse(path); }

std::shared_ptr<CloudUploadFileHandler> GSWriteFileCloud::MakeHandler(const UploadStart& start) {
  GSUploadFileHandler::Params params = DefaultRules();
  params.client = client_;
  ApplyUploadStart(params, start, cache_);
  if (UseParallelUploads()) return std::make_shared<GSParallelUploadFileHandler>(params);
  return std::make_shared<GSFlatUploadFileHandler>(params);
}

int GSWriteFileCloud::CreateEmptyFile(const CLOUDURI& uri) {
  return client_ ? GSOps::CreateEmptyFile(*client_, uri, false) : -1;
}

uint64_t GSWriteFileCloud::MaxObjectSize() {
  GSUploadFileHandler::Params params = DefaultRules();
  params.client = client_;
  params.cacheBytes = UploadCacheBytes(cache_, params.cacheBytes);
  return GSUploadFileHandler::MaxObjectSizeFor(params);
}

bool GSWriteFileCloud::PosixEnabled(SpPathKeys& keys) { return client_ && keys.IsPosixEnabled(client_->credentials); }
