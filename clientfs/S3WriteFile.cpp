#include "clientfs/S3WriteFile.h"

#include "clientfs/S3ReadFile.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "upload/S3UploadFileHandler.h"
#include "upload/WriteCache.h"

namespace {
// The default part rules, and those of the Corvex storage service.
S3UploadFileHandler::Params DefaultRules() {
  S3UploadFileHandler::Params params;
  params.bounds.defaultMinMiB = 5;
  params.bounds.defaultMaxMiB = 200;
  params.bounds.defaultInterval = 1000;
  params.doublingParts = {30, 80};
  return params;
}

void ApplyServerRules(S3UploadFileHandler::Params& params, int32_t serverType) {
  if (serverType != Credentials::kCorvex) return;
  params.bounds.defaultMinMiB = 8;
  params.bounds.defaultMaxMiB = 256;
  params.bounds.defaultInterval = 2000;
  params.doublingParts = {10, 20, 30};
}
}  // namespace

S3WriteFileCloud::S3WriteFileCloud(std::shared_ptr<S3Client> client, WriteCache* cache)
    : client_(std::move(client)), cache_(cache ? cache : WriteCache::Instance()) {}

CLOUDURI S3WriteFileCloud::Parse(const std::string& path) { return ReadFileCloud<S3Client>::Parse(path); }

std::shared_ptr<CloudUploadFileHandler> S3WriteFileCloud::MakeHandler(const UploadStart& start) {
  S3UploadFileHandler::Params params = DefaultRules();
  if (client_) ApplyServerRules(params, client_->credentials.server_type);
  params.client = client_;
  ApplyUploadStart(params, start, cache_);
  return std::make_shared<S3UploadFileHandler>(params);
}

int S3WriteFileCloud::CreateEmptyFile(const CLOUDURI& uri) {
  return S3ClientFileOps::CreateEmptyFile(client_, uri, true, false);
}

uint64_t S3WriteFileCloud::MaxObjectSize() {
  // Always the default rules, whatever the server: the limit must not
  // depend on where the bucket happens to live.
  S3UploadFileHandler::Params params = DefaultRules();
  params.client = client_;
  params.cacheBytes = UploadCacheBytes(cache_, params.cacheBytes);
  return S3UploadFileHandler::MaxObjectSizeFor(params);
}

bool S3WriteFileCloud::PosixEnabled(SpPathKeys& keys) { return client_ && keys.IsPosixEnabled(client_->credentials); }
