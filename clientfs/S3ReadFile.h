// The S3 instance of the cloud read file: paths parse as S3 locations
// ("bucket/key", an access-point ARN as the bucket), and the bucket's client
// comes from the process-wide S3ClientManager.
#pragma once

#include <memory>
#include <string>

#include "clientfs/CloudClientReadFile.h"
#include "cloud/s3/client/S3Client.h"
#include "readers/S3ReaderCloud.h"

template <>
struct ReadFileCloud<S3Client> {
  static CLOUDURI Parse(const std::string& path);
  static std::shared_ptr<S3Client> ClientFor(const std::string& path);
};

using S3ClientReadFile = CloudClientReadFile<S3Client>;
