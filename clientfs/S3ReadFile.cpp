#include "clientfs/S3ReadFile.h"

#include "cloud/client/GetClient.h"
#include "cloud/s3/client/S3ClientManager.h"

namespace {
std::string WithScheme(const std::string& path) {
  return path.compare(0, 5, "s3://") == 0 ? path : "s3://" + path;
}
}  // namespace

CLOUDURI ReadFileCloud<S3Client>::Parse(const std::string& path) {
  std::string text = WithScheme(path);
  return ParseS3Uri(text);
}

std::shared_ptr<S3Client> ReadFileCloud<S3Client>::ClientFor(const std::string& path) {
  return GetClient<S3Client>(S3ClientManager::Inst(), WithScheme(path), false);
}
