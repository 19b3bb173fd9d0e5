/*
 * Derives the key under which each Azure container's client is registered and creates that client,
 * while ManagerInstance holds the process-wide object. ClientKeyOf works from the path text and
 * ClientKey from a parsed location; both must agree, or one container would get two clients.
 * Shut-down cancels the token before the instance changes state, and destruction waits for queued
 * POSIX-mode saves.
 */
#include "cloud/az/client/AZClientManager.h"

#include "cloud/az/client/AZClient.h"
#include "cloud/client/ManagerInstance.h"
#include "cloud/client/UpstreamManager.h"

AZClientManager& AZClientManager::Inst() { return ManagerInstance<AZClientManager>::Inst(); }
AZClientManager* AZClientManager::InstIfExists() { return ManagerInstance<AZClientManager>::InstIfExists(); }

void AZClientManager::ShutdownInst() {
  // InstIfExists keeps a shut-down from creating a manager just to cancel it.
  if (AZClientManager* manager = InstIfExists()) manager->token_->Cancel();
  ManagerInstance<AZClientManager>::Shutdown(false);
}

void AZClientManager::Destroy() {
  if (AZClientManager* manager = InstIfExists()) manager->token_->Cancel();
  ManagerInstance<AZClientManager>::Shutdown(true);
}

void AZClientManager::ForgetAfterFork() { ManagerInstance<AZClientManager>::DropInChild(); }

AZClientManager::AZClientManager() = default;

// A POSIX-mode save queued on "gen_pool" calls this manager: it must not
// find the object destroyed.
AZClientManager::~AZClientManager() { UpstreamManager::WaitForPosixModeSaves(*this); }

CLOUDURI AZClientManager::ParseUri(std::string_view text) { return ParseAzureUri(text); }

bool AZClientManager::IsAlternateUri(std::string_view text) const { return text.substr(0, 8) == "altaz://"; }

std::string AZClientManager::ClientKey(const CLOUDURI& location, bool alternate) const {
  std::string key = CloudClientManager::ClientKey(location, alternate);
  // Containers of the same name in two accounts stay apart only through this prefix.
  if (!location.account.empty() && !location.bucket.empty()) key = location.account + "_" + key;
  return key;
}

std::string AZClientManager::ClientKeyOf(std::string_view text, bool alternate, bool* hasBucket) {
  // The account and container as ParseUri splits them off, "." naming no
  // container.
  const std::string_view account = SplitFieldView(text, '/', 2);
  std::string_view container = SplitFieldView(text, '/', 3);
  if (container == ".") container = {};
  *hasBucket = !container.empty();
  if (!alternate && !account.empty() && *hasBucket) {
    // ClientKey's "account_container", made in one go.
    std::string key;
    key.reserve(account.size() + 1 + container.size());
    key.append(account).append(1, '_').append(container);
    return key;
  }
  // The alternate set and paths lacking an account or container leave the key's form to ClientKey,
  // which needs just these two fields.
  CLOUDURI location;
  location.account = account;
  location.bucket = container;
  return ClientKey(location, alternate);
}

AZClientManager::PosixMode AZClientManager::GetStoredPosixMode(const std::string& bucketUri, const Credentials&) {
  return StoredPosixMode(metadataCache, bucketUri);
}

void AZClientManager::StorePosixMode(const std::string& bucketUri, PosixMode mode) {
  SavePosixMode(metadataCache, bucketUri, mode);
}

std::shared_ptr<CloudClient> AZClientManager::MakeClient(const CLOUDURI& location, bool alternate) {
  return std::make_shared<AZClient>(location, alternate);
}
