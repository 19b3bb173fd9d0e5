/*
 * Chooses credentials for one Azure account and container, builds the blob client from them and
 * remembers whether the container exists. The constructor reads the bucket file first, because
 * LoadClient bases its choice on the credentials held by then. LoadClient tries its sources in
 * order and passes the chosen one to CreateClient, which fills blob_ only with a usable client.
 * GetContainer later hands that client out once the service has confirmed the container.
 */
#include "cloud/az/client/AZClient.h"

#include <cstdlib>

#include "cloud/client/BucketStore.h"
#include "cloud/client/CloudClientManager.h"
#include "cloud/client/CredentialFile.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"

namespace az = tavo::az;

namespace {

const std::vector<int>& OrdinarySources() {
  // The order is the priority: stored credentials, then the environment, then anonymous access.
  // The vector is never deleted, so it stays valid while other statics are destroyed at exit.
  static const std::vector<int>* sources =
      new std::vector<int>{AZClient::kCredentialStore, AZClient::kEnvironmentPair, AZClient::kAnonymous};
  return *sources;
}

std::string Env(const char* name) {
  const char* value = GetEnv(name);
  return value ? value : "";
}

bool IsRootKey(const std::string& key) {
  return key == kDefaultClientKey || key == std::string(kAlternateKeyPrefix) + std::string(kDefaultClientKey);
}

// "scheme://host:port" (a path or user part is ignored); false when the
// value names no host.
bool ParseProxy(const std::string& value, tavo::http::ProxySettings& proxy) {
  std::string rest = value;
  if (size_t sep = rest.find("://"); sep != std::string::npos) {
    proxy.scheme = rest.substr(0, sep);
    rest = rest.substr(sep + 3);
  }
  // The path is cut off before the search for "@", so an "@" in the path is not taken for the end
  // of a user part. "u@box:3128/x" shrinks to "u@box:3128" and then to "box:3128".
  rest = rest.substr(0, rest.find('/'));
  if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  size_t colon = rest.rfind(':');
  proxy.host = rest.substr(0, colon);
  // Without a colon the scheme decides the port, 443 for https and 80 for anything else, including
  // a value with no scheme.
  proxy.port = colon == std::string::npos ? (proxy.scheme == "https" ? 443 : 80) : std::atoi(rest.c_str() + colon + 1);
  return !proxy.host.empty();
}

}  // namespace

// GetContainer sends a request only for names that pass here. The empty name, the default key and
// names ending in "._p" are settled without one.
bool IsLookupContainer(const std::string& container) {
  if (container.empty() || container == kDefaultClientKey) return false;
  return !(container.size() >= 3 && container.compare(container.size() - 3, 3, "._p") == 0);
}

az::AzClientConfig AzClientConfigFor(const std::string& account, const std::string& key, const std::string& sas,
                                     bool noSsl, bool skipVerify, const std::string& caBundle,
                                     const std::string& container) {
  az::AzClientConfig config;
  config.account = account;
  config.accountKey = key;
  // An account key wins over a shared access signature; the two are never passed on together.
  if (key.empty()) config.sasToken = sas;
  config.endpoint = az::EndpointOverride(account);
  config.useHttps = !noSsl;
  // skipVerify counts only with TLS. Over plain http verifyTls stays true whatever the caller
  // asked for.
  config.verifyTls = noSsl || !skipVerify;
  config.caBundle = caBundle;
  config.container = container;
  // The lower-case variable comes first, and the upper-case one is read only if that is unset or
  // empty.
  std::string proxy = noSsl ? Env("http_proxy") : Env("https_proxy");
  if (proxy.empty()) proxy = noSsl ? Env("HTTP_PROXY") : Env("HTTPS_PROXY");
  // ParseProxy may have stored a scheme and port before finding that there is no host, so the
  // settings are reset as a whole.
  if (!proxy.empty() && !ParseProxy(proxy, config.transport.proxy)) config.transport.proxy = {};
  return config;
}

AZClient::AZClient(const CLOUDURI& where, bool isAlternate)
    : account(where.account), container(where.bucket), location_(where) {
  alternate = isAlternate;
  LoadBucketFile(*this, where, OrdinarySources());
  // The list is chosen from alternate before the call starts, which matters because LoadClient
  // clears that flag at once and sets it again only for kAlternatePair.
  LoadClient(alternate ? std::vector<int>{kAlternatePair} : OrdinarySources());
}

AZClient::~AZClient() = default;

bool AZClient::IsSchemeRoot() const { return IsRootKey(credentials.bucket.empty() ? container : credentials.bucket); }

void AZClient::LoadClient(const std::vector<int>& sources) {
  alternate = false;
  const bool store = credentials.uses_credential_store;
  // The default entry of the store stands for the scheme root and gets no client. VerifyClient
  // still accepts it through IsSchemeRoot.
  if (store && credentials.bucket == kDefaultClientKey) return;
  if (!store && sources.size() == 1 && sources[0] == kCredentialStore) {
    CloudLogPrintf(LOG_TRACE, "%s", "AZClient::LoadClient not using qkman but not other options, so no client gets created");
    return;
  }
  // Inside the switch, break goes on to the next source and return ends the search.
  for (int source : sources) {
    switch (source) {
      case kAlternatePair: {
        credentials.uses_credential_store = false;
        alternate = true;
        std::string altAccount = Env("ALT_AZURE_STORAGE_ACCOUNT");
        std::string altKey = Env("ALT_AZURE_STORAGE_ACCESS_KEY");
        // Without a full alternate pair the search ends with no client, so a request for alternate
        // credentials is never served with ordinary ones.
        if (altAccount.empty() || altKey.empty()) {
          CloudLogPrintf(LOG_TRACE, "%s", "ALT_AZURE_STORAGE_ACCOUNT or ALT_AZURE_STORAGE_ACCESS_KEY not set");
          return;
        }
        account = altAccount;
        CreateClient(account, altKey, "", false, false);
        return;
      }
      case kCredentialStore:
        if (!credentials.uses_credential_store) break;
        CreateClient(credentials.account.empty() ? account : credentials.account, credentials.access_key_id,
                     credentials.sas_token, credentials.disable_ssl, credentials.skip_ssl_verify);
        // Returns even if CreateClient made nothing, so refused store credentials do not turn into
        // anonymous access.
        return;
      case kEnvironmentPair: {
        std::string envAccount = Env("AZURE_STORAGE_ACCOUNT");
        std::string envKey = Env("AZURE_STORAGE_ACCESS_KEY");
        if (envAccount.empty() || envKey.empty()) break;
        // Another account's key must not serve this account's locations.
        if (!account.empty() && envAccount != account) break;
        // An empty account takes the environment's. With account "a" and an environment for "b",
        // this source was skipped above and the ordinary list goes on to anonymous access.
        account = envAccount;
        CreateClient(account, envKey, "", false, false);
        return;
      }
      case kAnonymous: CreateClient(account, "", "", false, false); return;
      default: break;
    }
  }
}

void AZClient::CreateClient(const std::string& forAccount, const std::string& key, const std::string& sas,
                            bool noSsl, bool skipVerify) {
  https_ = !noSsl;
  if (forAccount.empty()) {
    CloudLogPrintf(LOG_WARNING, "Creating Azure client : %s", "no storage account");
    return;
  }
  auto made = std::make_shared<az::AzBlobClient>(
      AzClientConfigFor(forAccount, key, sas, noSsl, skipVerify, SetupCaBundle(), container));
  if (!made->usable()) {
    // The layer logged why; the message names the account, never a secret.
    CloudLogPrintf(LOG_WARNING, "Creating Azure client : %s", "credentials refused over plain http");
    return;
  }
  // Stored only after the usable() check; the earlier returns leave blob_ as it was.
  blob_ = std::move(made);
}

std::shared_ptr<az::AzBlobClient> AZClient::GetContainer(bool longRetry) {
  // Once the answer is known, calls return here without the mutex. Until then the mutex lets one
  // thread ask at a time, and those that waited check the flag again before sending a request of
  // their own.
  if (containerResolved_.load(std::memory_order_acquire))
    return containerExists_.load(std::memory_order_acquire) ? blob_ : nullptr;
  std::lock_guard<std::mutex> guard(containerMutex_);
  if (!containerResolved_.load(std::memory_order_acquire)) {
    if (!blob_ || !IsLookupContainer(container)) {
      containerResolved_.store(true, std::memory_order_release);
    } else {
      az::CallOptions options;
      options.retry = longRetry ? &az::LongContainerRetry() : &az::DefaultRetry();
      auto answer = blob_->GetContainerProperties(container, options);
      // Rewritten after each answer, so a 403 is remembered apart from other failures and a later
      // success clears it. The container still counts as unresolved after a 403.
      containerRefused_.store(!answer.ok() && answer.error().httpStatus == 403, std::memory_order_release);
      if (answer.ok()) {
        // Must be stored before containerResolved_. The release store there and the acquire load
        // on the fast path ensure that a thread seeing "resolved" also sees this value.
        containerExists_.store(answer.value().exists, std::memory_order_release);
        containerResolved_.store(true, std::memory_order_release);
      } else {
        // A failure says nothing about the container: ask again next time.
        CloudLogPrintf(LOG_ERROR, "GetContainer: %s", answer.error().Describe().c_str());
        return nullptr;
      }
    }
  }
  return containerExists_.load(std::memory_order_acquire) ? blob_ : nullptr;
}

bool AZClient::SameCredentials(const AZClient& other) const {
  return credentials.access_key_id == other.credentials.access_key_id &&
         credentials.account == other.credentials.account;
}

// A scheme root has no container to reach, so it passes without a client.
bool AZClient::VerifyClient() { return IsSchemeRoot() || blob_ != nullptr; }

std::string AZClient::BucketStorePath() {
  // Works on a copy, so location_ keeps its bucket. With no account, the bucket "logs" gives
  // "az/bucketstore/logs.azc"; a root key gives the bare folder.
  CLOUDURI entry = location_;
  entry.bucket = credentials.bucket.empty() ? location_.bucket : credentials.bucket;
  if (IsRootKey(entry.bucket)) return "az/bucketstore/";
  if (entry.account.empty()) return "az/bucketstore/" + entry.bucket + ".azc";
  return AzureBucketStorePath(entry);
}

// Changes only the credentials. A client already in blob_ keeps the key it was built with until
// CreateClient replaces it.
void AZClient::LoadCredentialsFile(const std::string& path) {
  if (path.empty()) return;  // a pairing by shared access signature names no credential file
  (void)ApplyAzureCredentialFile(credentials, path);
}
