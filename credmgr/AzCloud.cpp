/*
 * Serves one Azure storage account to the credential manager. Make builds the client for both key
 * and signature logins, and the later service calls go through it with the shared retry policy
 * from Options. Buckets are named account_container: listing composes such names and SplitAzName
 * takes them apart again. Failures come back as an Error, a null pointer or an empty value.
 */
#include "credmgr/AzCloud.h"

#include <cstdio>

#include "credmgr/CredStore.h"
#include "credmgr/Proxy.h"
#include "credmgr/Text.h"

namespace tavo::credmgr {

namespace {
// Every call of the manager: 3 attempts, 1 s doubling up to 30 s, and each
// attempt bounded to 120 s.
constexpr long kAttemptTimeoutMs = 120000;

const az::AzRetryPolicy& ManagerRetry() {
  // Options hands out this object's address, so it has to outlive the calls that use it; a
  // function-local static does.
  static const az::DoublingRetry policy(std::chrono::seconds(1), std::chrono::seconds(30), 3);
  return policy;
}

std::string SecondsText(int64_t ms) { return std::to_string(ms / 1000); }

// Make copies the value into the client's configuration, so a test has to set it before creating
// the AzCloud.
int& ContainerPageSize() {
  static int containers = 0;
  return containers;
}
}  // namespace

void SetAzContainerPageSizeForTesting(int containers) { ContainerPageSize() = containers; }

bool SplitAzName(const std::string& name, std::string* account, std::string* container) {
  // Cuts at the last underscore, a character Azure container names can't contain: acct_logs gives
  // acct and logs. Without an underscore the outputs stay untouched; empty halves are passed on.
  const size_t at = name.rfind('_');
  if (at == std::string::npos) return false;
  *account = name.substr(0, at);
  *container = name.substr(at + 1);
  return true;
}

// On failure the reason goes to stderr and the result is null, so callers of New and NewAnonymous
// have to test the pointer.
std::unique_ptr<AzCloud> AzCloud::Make(const std::string& account, const std::string& key,
                                       const std::string& signature) {
  az::AzClientConfig config;
  config.account = account;
  config.accountKey = key;
  config.sasToken = signature;
  // An emulator is reached through the override every Azure client of the
  // system reads; without it the account's public host.
  config.endpoint = az::EndpointOverride(account);
  config.transport.requestTimeoutMs = kAttemptTimeoutMs;
  config.transport.connectTimeoutMs = 10000;
  config.completionThreads = 1;
  config.containerPageSize = ContainerPageSize();
  // Used only to look up the proxy settings for this address; an empty endpoint stays empty in the
  // configuration.
  const std::string url =
      config.endpoint.empty() ? "https://" + account + ".blob.core.windows.net" : config.endpoint;
  Result<http::ProxySettings> proxy = FromEnvTLS(url);
  if (!proxy.ok()) {
    std::fprintf(stderr, "failed creating azure client: %s\n", proxy.error->c_str());
    return nullptr;
  }
  config.transport.proxy = proxy.value;
  auto client = std::make_unique<az::AzBlobClient>(std::move(config));
  if (!client->usable()) {
    std::fprintf(stderr, "failed creating azure client: credentials go over plain http to loopback only\n");
    return nullptr;
  }
  return std::unique_ptr<AzCloud>(new AzCloud(account, std::move(client)));
}

std::unique_ptr<AzCloud> AzCloud::New(const std::string& account, const std::string& key) {
  return Make(account, key, "");
}

std::unique_ptr<AzCloud> AzCloud::NewAnonymous(const std::string& account, const std::string& signature) {
  return Make(account, "", signature);
}

az::CallOptions AzCloud::Options() const {
  az::CallOptions options;
  options.retry = &ManagerRetry();
  return options;
}

Error AzCloud::ImportCredFile(const std::string& home, const std::string& path, Spinner& spinner) {
  Result<std::string> stored = StoreFile("az", home, path, spinner, "");
  // ImportBuckets passes this path on, so the file has to be imported first.
  credPath_ = stored.value;
  return stored.error;
}

ImportedPairings AzCloud::ImportBuckets(const std::string& home, const std::vector<BucketInfo>& buckets,
                                        Spinner& spinner) {
  return credmgr::ImportBuckets("az", home, buckets, credPath_, spinner);
}

std::vector<BucketInfo> AzCloud::AvailableBuckets(Spinner&, int, Error* error) {
  const bool progress = Global().progress && !Global().json;
  std::vector<BucketInfo> result;
  std::string marker;
  // An empty marker asks for the first page and an empty next marker ends the loop. A failure on a
  // later page drops the earlier ones, so the caller gets the full list or none of it.
  do {
    auto page = client_->ListContainers(marker, Options());
    if (!page.ok()) {
      *error = page.error().FailureText();
      return {};
    }
    const std::vector<az::ContainerItem>& containers = page.value().containers;
    const int n = static_cast<int>(containers.size());
    for (int i = 0; i < n; ++i) {
      if (progress) PrintProgressLine(i + 1, n, containers[i].name);
      result.push_back({account_ + "_" + containers[i].name, "", SecondsText(containers[i].lastModifiedMs), "", ""});
    }
    marker = page.value().nextMarker;
  } while (!marker.empty());
  return result;
}

// A successful listing shows that the container exists and that the credentials may list it; the
// blobs themselves are ignored.
Error AzCloud::CheckContainer(const std::string& container) {
  az::ListBlobsRequest request;
  request.container = container;
  auto listed = client_->ListBlobs(request, Options());
  if (!listed.ok()) return listed.error().FailureText();
  return {};
}

// Reports the container's last-modified time, which a metadata write such as SetPosixMode's moves.
// A failed lookup gives an empty text, and AvailableBucket still returns the bucket.
std::string AzCloud::CreationTime(const std::string& container) {
  auto properties = client_->GetContainerProperties(container, Options());
  if (!properties.ok() || !properties.value().exists) return {};
  return SecondsText(properties.value().lastModifiedMs);
}

std::optional<BucketInfo> AzCloud::AvailableBucket(const std::string& name, Spinner&) {
  std::string account, container;
  // The client signs for its own account only.
  if (!SplitAzName(name, &account, &container) || account != account_) return std::nullopt;
  if (CheckContainer(container)) return std::nullopt;
  return BucketInfo{name, "", CreationTime(container), "", ""};
}

Error AzCloud::SetPosixMode(const std::string& name, bool enable, bool unset, bool metadata, bool permissive) {
  std::string account, container;
  if (!SplitAzName(name, &account, &container)) return "not a valid az URI: '" + name + "'";
  auto properties = client_->GetContainerProperties(container, Options());
  Error failure;
  if (!properties.ok())
    failure = properties.error().FailureText();
  else if (!properties.value().exists)
    failure = "container " + container + " not found ServiceCode=ContainerNotFound";
  if (failure) {
    std::printf("%s\n", failure->c_str());
    return failure;
  }

  // Setting container metadata replaces the whole set, so the edit starts from a copy of what is
  // there; otherwise unrelated keys would be lost.
  az::Metadata marks = properties.value().metadata;
  // `unset` outranks `enable` and `permissive`.
  const std::string value = unset ? "unset" : PosixModeValue(enable, permissive);
  const auto old = marks.find(kPosixMark);
  const bool hadMetadata = marks.count(kPosixMetadataMark) != 0;
  // A missing mark counts as unset, so a request to remove what isn't there compares as equal. A
  // match only prints the warning; the metadata is written all the same.
  const std::string oldValue = old == marks.end() ? "unset" : old->second;
  if (oldValue == value && hadMetadata == metadata)
    std::printf("[warn] 'tavoposix' already set to '%s'\n", old == marks.end() ? "" : old->second.c_str());

  if (!unset) {
    marks[kPosixMark] = value;
    std::printf("Added %s with value %s to container %s\n", Quote(kPosixMark).c_str(), Quote(value).c_str(),
                container.c_str());
  } else if (old != marks.end()) {
    marks.erase(old);
    std::printf("Removed %s from container %s\n", Quote(kPosixMark).c_str(), container.c_str());
  }
  if (metadata) {
    marks[kPosixMetadataMark] = "true";
    std::printf("Added %s with value true to container %s\n", Quote(kPosixMetadataMark).c_str(), container.c_str());
  } else if (hadMetadata) {
    // A false `metadata` drops the mark instead of storing a false value.
    marks.erase(kPosixMetadataMark);
    std::printf("Removed %s from container %s\n", Quote(kPosixMetadataMark).c_str(), container.c_str());
  }
  auto written = client_->SetContainerMetadata(container, marks, Options());
  if (!written.ok()) return written.error().FailureText();
  return {};
}

}  // namespace tavo::credmgr
