// The GCS side of the cloud write file: with GS_SPEEDUP set (any value,
// read once per process) parallel part objects composed at the end, else
// one resumable upload session; GCS's empty object and its largest object
// (the largest sum of 10000 parts below 5 TiB under the handler's rules).
#pragma once

#include <memory>
#include <string>

#include "clientfs/CloudClientWriteFile.h"

class GSClient;
class WriteCache;

class GSWriteFileCloud : public WriteFileCloud {
 public:
  // cache: whose pool bounds the part sizes; null takes the process's one.
  explicit GSWriteFileCloud(std::shared_ptr<GSClient> client, WriteCache* cache = nullptr);
  [[nodiscard]] CLOUDURI Parse(const std::string& path) override;
  [[nodiscard]] std::shared_ptr<CloudUploadFileHandler> MakeHandler(const UploadStart& start) override;
  [[nodiscard]] int CreateEmptyFile(const CLOUDURI& uri) override;
  [[nodiscard]] uint64_t MaxObjectSize() override;
  [[nodiscard]] bool PosixEnabled(SpPathKeys& keys) override;

 private:
  std::shared_ptr<GSClient> client_;
  WriteCache* cache_;
};
