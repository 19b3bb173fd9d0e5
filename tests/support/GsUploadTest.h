// Base fixture of the GCS upload tests: the loopback GCS server of
// GsClientTest behind a fault proxy (started once per program) that logs
// every request, a resumable session's chunks too (the session's address
// names the proxy), a bucket client through the proxy, a private upload
// manager, 1 MiB parts (TAVO_UPLOAD_CHUNK_MB), retry lines recorded and
// never waited for. One test at a time per process.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/gs/client/GSClient.h"
#include "tests/support/GsClientTest.h"
#include "tests/support/RecordingRetryHooks.h"
#include "upload/GSUploadFileHandler.h"
#include "upload/WriteCache.h"

namespace tavo::test {

class GsUploadTest : public GsClientTest {
 protected:
  static constexpr uint64_t kMiB = 1048576;

  void SetUp() override;
  void TearDown() override;

  // The location prefix + name in the test bucket ("/" : the bucket's root).
  CLOUDURI At(const std::string& prefix, const std::string& name) const;
  GSUploadFileHandler::Params ParamsFor(const CLOUDURI& uri) const;
  // Writes data in pieces of `piece` bytes through the manager, then closes
  // (the handler waits in close unless it was made otherwise).
  int Upload(std::shared_ptr<CloudUploadFileHandler> handler, const std::string& data, uint64_t piece = kMiB);
  // Returns once every upload of the manager has ended.
  void WaitForUploads();
  // The requests the proxy forwarded since SetUp.
  nlohmann::json Requests();
  // Inserts of whole objects, by the names they wrote.
  std::vector<std::string> InsertedNames();
  // Requests whose method is method and whose query holds queryPart.
  int Count(const std::string& method, const std::string& queryPart);
  // The object names below prefix.
  std::vector<std::string> Below(const std::string& prefix);

  std::shared_ptr<GSClient> gsClient_;
  std::unique_ptr<WriteCache> cache_;
  RecordingRetryHooks recorded_;
  FaultProxy* proxy_ = nullptr;
};

}  // namespace tavo::test
