// The bucket queries of S3Client. For now they answer without asking the
// bucket: a client is usable when it has a single-object client or serves
// a scheme root, it never asks to be reloaded, and directory status and
// bucket listing report nothing.
#include "cloud/client/CloudClientManager.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"

int32_t S3Client::RequestDirectoryStatus(const CLOUDURI&, int, int) { return kDirStatusUnknown; }

void S3Client::ListBuckets(CloudList::RecordList&) {}

int S3Client::BucketComponentCount(const char* path) {
  // An access-point ARN names its bucket with two components.
  return S3ClientManager::IsArnPath(path) ? 2 : 1;
}

bool S3Client::NeedsReload() { return false; }

bool S3Client::VerifyClient() {
  if (GetSdkClient()) return true;
  const std::string& bucket = credentials.bucket;
  return bucket == kDefaultClientKey ||
         bucket == std::string(kAlternateKeyPrefix) + std::string(kDefaultClientKey);
}
