#include "clientfs/AZReadFile.h"

#include "cloud/az/client/AZClientManager.h"
#include "cloud/client/GetClient.h"

namespace {
std::string WithScheme(const std::string& path) {
  return path.compare(0, 5, "az://") == 0 ? path : "az://" + path;
}
}  // namespace

CLOUDURI ReadFileCloud<AZClient>::Parse(const std::string& path) {
  return AZClientManager::Inst().ParseUri(WithScheme(path));
}

std::shared_ptr<AZClient> ReadFileCloud<AZClient>::ClientFor(const std::string& path) {
  return GetClient<AZClient>(AZClientManager::Inst(), WithScheme(path), false);
}
