// The Azure side of the cloud write file: Azure upload handlers with the
// part rules of a block blob (5 to 100 MiB, doubling every 1000 parts),
// Azure's empty blob and its largest object (the largest sum of 50000
// parts below 209715200000000 bytes under those rules).
#pragma once

#include <memory>
#include <string>

#include "clientfs/CloudClientWriteFile.h"

class AZClient;
class WriteCache;

class AZWriteFileCloud : public WriteFileCloud {
 public:
  // cache: whose pool bounds the part sizes; null takes the process's one.
  explicit AZWriteFileCloud(std::shared_ptr<AZClient> client, WriteCache* cache = nullptr);
  // "az://account/container/key" (the scheme may be left out).
  [[nodiscard]] CLOUDURI Parse(const std::string& path) override;
  [[nodiscard]] std::shared_ptr<CloudUploadFileHandler> MakeHandler(const UploadStart& start) override;
  [[nodiscard]] int CreateEmptyFile(const CLOUDURI& uri) override;
  [[nodiscard]] uint64_t MaxObjectSize() override;
  [[nodiscard]] bool PosixEnabled(SpPathKeys& keys) override;

 private:
  std::shared_ptr<AZClient> client_;
  WriteCache* cache_;
};
