#include "cloud/gs/client/GSClientManager.h"

#include <utility>

#include "cloud/client/ManagerInstance.h"
#include "cloud/client/UpstreamManager.h"
#include "cloud/gs/client/GSClient.h"

GSClientManager& GSClientManager::Inst() { return ManagerInstance<GSClientManager>::Inst(); }
GSClientManager* GSClientManager::InstIfExists() { return ManagerInstance<GSClientManager>::InstIfExists(); }
void GSClientManager::Destroy() { ManagerInstance<GSClientManager>::Shutdown(true); }
void GSClientManager::ForgetAfterFork() { ManagerInstance<GSClientManager>::DropInChild(); }

// A POSIX-mode save queued on "gen_pool" calls this manager: it must not
// find the object destroyed.
GSClientManager::~GSClientManager() { UpstreamManager::WaitForPosixModeSaves(*this); }

bool GSClientManager::IsAlternateUri(std::string_view text) const { return text.substr(0, 8) == "altgs://"; }

std::string GSClientManager::ClientKeyOf(std::string_view text, bool alternate, bool* hasBucket) {
  // The bucket as ParseUri splits it off.
  CLOUDURI location;
  location.bucket = SplitField(text, '/', 2);
  *hasBucket = !location.bucket.empty();
  if (!alternate && *hasBucket) return std::move(location.bucket);
  return ClientKey(location, alternate);
}

GSClientManager::PosixMode GSClientManager::GetStoredPosixMode(const std::string& bucketUri, const Credentials&) {
  return StoredPosixMode(metadataCache, bucketUri);
}

void GSClientManager::StorePosixMode(const std::string& bucketUri, PosixMode mode) {
  SavePosixMode(metadataCache, bucketUri, mode);
}

std::shared_ptr<CloudClient> GSClientManager::MakeClient(const CLOUDURI& location, bool alternate) {
  return std::make_shared<GSClient>(location, alternate);
}
