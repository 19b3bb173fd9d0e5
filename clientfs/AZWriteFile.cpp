#include "clientfs/AZWriteFile.h"

#include "cloud/az/client/AZClient.h"
#include "cloud/az/client/AZClientFileOps.h"
#include "cloud/az/client/AZClientManager.h"
#include "upload/AZUploadFileHandler.h"
#include "upload/WriteCache.h"

namespace {
std::string WithScheme(const std::string& path) {
  bool schemed = path.compare(0, 5, "az://") == 0 || path.compare(0, 8, "altaz://") == 0;
  return schemed ? path : "az://" + path;
}

AZUploadFileHandler::Params DefaultRules(const std::shared_ptr<AZClient>& client, WriteCache* cache) {
  AZUploadFileHandler::Params params;
  params.client = client;
  if (cache) params.cacheBytes = cache->Pool().CacheBytes();
  return params;
}
}  // namespace

AZWriteFileCloud::AZWriteFileCloud(std::shared_ptr<AZClient> client, WriteCache* cache)
    : client_(std::move(client)), cache_(cache ? cache : WriteCache::Instance()) {}

CLOUDURI AZWriteFileCloud::Parse(const std::string& path) { return AZClientManager::Inst().ParseUri(WithScheme(path)); }

std::shared_ptr<CloudUploadFileHandler> AZWriteFileCloud::MakeHandler(const UploadStart& start) {
  AZUploadFileHandler::Params params = DefaultRules(client_, cache_);
  params.target = start.target;
  params.uri = start.uri;
  params.keepContent = start.keepContent;
  params.waitInClose = start.synchronous;
  params.initialSize = start.size;
  params.metadataEntry = start.keys;
  return std::make_shared<AZUploadFileHandler>(params);
}

int AZWriteFileCloud::CreateEmptyFile(const CLOUDURI& uri) { return AZClientFileOps::CreateEmptyFile(client_, uri, true); }

uint64_t AZWriteFileCloud::MaxObjectSize() { return AZUploadFileHandler::MaxObjectSizeFor(DefaultRules(client_, cache_)); }

bool AZWriteFileCloud::PosixEnabled(SpPathKeys& keys) { return client_ && keys.IsPosixEnabled(client_->credentials); }
