// The S3 side of the cloud write file: S3 upload handlers with the part
// rules of the bucket's server, S3's empty object and its largest object
// (the largest sum of 10000 parts below 5 TiB under the default rules).
#pragma once

#include <memory>
#include <string>

#include "clientfs/CloudClientWriteFile.h"

class S3Client;
class WriteCache;

class S3WriteFileCloud : public WriteFileCloud {
 public:
  // cache: whose pool bounds the part sizes; null takes the process's one.
  explicit S3WriteFileCloud(std::shared_ptr<S3Client> client, WriteCache* cache = nullptr);
  [[nodiscard]] CLOUDURI Parse(const std::string& path) override;
  [[nodiscard]] std::shared_ptr<CloudUploadFileHandler> MakeHandler(const UploadStart& start) override;
  [[nodiscard]] int CreateEmptyFile(const CLOUDURI& uri) override;
  [[nodiscard]] uint64_t MaxObjectSize() override;
  [[nodiscard]] bool PosixEnabled(SpPathKeys& keys) override;

 private:
  std::shared_ptr<S3Client> client_;
  WriteCache* cache_;
};
