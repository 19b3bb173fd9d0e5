#include "cloud/s3/client/S3ClientManager.h"

#include <algorithm>

#include "cloud/client/ManagerInstance.h"
#include "cloud/client/UpstreamManager.h"
#include "cloud/s3/client/S3Client.h"
#include "common/EnvMap.h"
#include "common/SharePersist/SpRecord.h"

namespace {

constexpr int64_t kStorageGridPosixModeAgeMs = 86400000;

}  // namespace

// curl's global state is set up before the first handle, by whatever makes
// it (a transport, a notification channel), not with the manager: most
// warm runs answer from the metadata store and never start the library.
// It stays for the life of the process: the other clouds' transports share
// it, and tearing it down is not safe while any thread may still use curl.
S3ClientManager& S3ClientManager::Inst() { return ManagerInstance<S3ClientManager>::Inst(); }

// TAVO_WAIT_LISTER, whatever its value, lets background listings finish
// while the manager shuts down.
S3ClientManager::S3ClientManager() {
  waitForLister = GetEnv("TAVO_WAIT_LISTER") != nullptr;
}

// A POSIX-mode save queued on "gen_pool" calls this manager: it must not
// find the object destroyed (the file system's shut-down destroys it).
S3ClientManager::~S3ClientManager() { UpstreamManager::WaitForPosixModeSaves(*this); }

CLOUDURI S3ClientManager::ParseUri(std::string_view text) {
  std::string path(text);
  return ParseS3Uri(path);
}

bool S3ClientManager::IsAlternateUri(std::string_view text) const {
  return text.substr(0, 8) == "alts3://";
}

std::string S3ClientManager::ClientKeyOf(std::string_view text, bool alternate, bool* hasBucket) {
  if (IsArnPath(text)) return CloudClientManager::ClientKeyOf(text, alternate, hasBucket);
  std::string bucket = SplitField(text, '/', 2);
  *hasBucket = !bucket.empty();
  // A bucket's own key is its name (ClientKey): handed back as made, since
  // every stat looks its client up.
  if (!alternate && *hasBucket) return bucket;
  CLOUDURI location;
  location.bucket = std::move(bucket);
  return ClientKey(location, alternate);
}

bool S3ClientManager::IsArnPath(std::string_view path) {
  return path.find("arn:aws") != std::string_view::npos &&
         std::count(path.begin(), path.end(), ':') <= 6;
}

int64_t StoredPosixModeMaxAgeMs(int32_t serverType) {
  return serverType == Credentials::kStorageGrid ? kStorageGridPosixModeAgeMs
                                                 : int64_t(ExpiryPeriodMs(100));
}

S3ClientManager::PosixMode S3ClientManager::GetStoredPosixMode(const std::string& bucketUri,
                                                               const Credentials& credentials) {
  if (!metadataCache) return PosixMode::None;
  return metadataCache->GetPosixModeForBucket(bucketUri,
                                              StoredPosixModeMaxAgeMs(credentials.server_type));
}

void S3ClientManager::StorePosixMode(const std::string& bucketUri, PosixMode mode) {
  if (metadataCache) metadataCache->SetPosixModeForBucket(bucketUri, mode);
}

std::shared_ptr<CloudClient> S3ClientManager::MakeClient(const CLOUDURI& location, bool alternate) {
  auto client = std::make_shared<S3Client>(location, alternate);
  // A replacement is built while the client it replaces is still in the
  // map: it inherits the time of that client's last reload, so credentials
  // near their end do not rebuild the client on every lookup.
  auto it = clients.find(ClientKey(location, alternate));
  if (it != clients.end()) {
    if (auto* replaced = dynamic_cast<S3Client*>(it->second.get()))
      client->lastReloadNs.store(replaced->lastReloadNs.load());
  }
  return client;
}

S3RequestOptions S3ClientManager::ParseS3Options() {
  std::optional<std::string> override = GetS3OptionsOverride();
  const char* options = override ? override->c_str() : GetEnv("AWS_S3OPTIONS");
  return ParseS3OptionsText(options, GetEnv("TAVO_DIR_SWAP"));
}

void S3ClientManagerShutdown(bool destroy) { ManagerInstance<S3ClientManager>::Shutdown(destroy); }

void S3ClientManagerDropInChild() { ManagerInstance<S3ClientManager>::DropInChild(); }
