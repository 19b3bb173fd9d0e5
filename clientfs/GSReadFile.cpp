#include "clientfs/GSReadFile.h"

#include "cloud/client/GetClient.h"
#include "cloud/gs/client/GSClientManager.h"

namespace {
std::string WithScheme(const std::string& path) {
  return path.compare(0, 5, "gs://") == 0 ? path : "gs://" + path;
}
}  // namespace

CLOUDURI ReadFileCloud<GSClient>::Parse(const std::string& path) {
  return GSClientManager::Inst().ParseUri(WithScheme(path));
}

std::shared_ptr<GSClient> ReadFileCloud<GSClient>::ClientFor(const std::string& path) {
  return GetClient<GSClient>(GSClientManager::Inst(), WithScheme(path), false);
}
