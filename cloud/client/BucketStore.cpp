#include "cloud/client/BucketStore.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cloud/client/CloudClientManager.h"
#include "cloud/client/CredentialFile.h"
#include "common/CloudLog.h"
#include "common/Folders.h"
#include "libc/RealFunctions.h"

namespace {

bool IsRootKey(std::string_view bucket) {
  return bucket == kDefaultClientKey ||
         (bucket.substr(0, kAlternateKeyPrefix.size()) == kAlternateKeyPrefix &&
          bucket.substr(kAlternateKeyPrefix.size()) == kDefaultClientKey);
}

std::string StorePath(std::string_view scheme, const std::string& bucket, std::string_view entry) {
  std::string path = std::string(scheme) + "/bucketstore/";
  if (IsRootKey(bucket)) return path;
  return path + std::string(entry) + "." + std::string(scheme) + "c";
}

// A member as a string: "" when it is missing or of another JSON type (or
// the document is no object at all).
std::string Member(const nlohmann::json& document, const char* name) {
  if (!document.is_object()) return {};
  auto it = document.find(name);
  return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The document, or a discarded value when the text is not JSON.
nlohmann::json ParsePairing(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

uint64_t LeadingDecimal(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + uint64_t(c - '0');
  }
  return value;
}

Credentials::PosixMode PosixModeFromStore(const std::string& text,
                                          Credentials::PosixMode current) {
  using PosixMode = Credentials::PosixMode;
  if (text == "true") return PosixMode::Enabled;
  if (text == "false") return PosixMode::Disabled;
  if (text == "metadata") return PosixMode::EnabledWithMetadata;
  if (text == "permissive") return PosixMode::Permissive;
  if (text == "permissive-with-metadata") return PosixMode::PermissiveWithMetadata;
  return current;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return real_stat(path.c_str(), &st) == 0;
}

// Whether the scheme-root folder holds at least one entry besides "." and "..".
bool FolderHoldsAnEntry(const std::string& path) {
  DIR* dir = real_opendir(path.c_str());
  if (!dir) return false;
  int seen = 0;
  while (seen < 3 && real_readdir(dir)) ++seen;
  real_closedir(dir);
  return seen == 3;
}

}  // namespace

std::string CredentialStoreRoot() { return GetCredentialsDir(true); }

std::string BucketStoreFileName(const std::string& bucket) {
  std::string entry = bucket;
  if (std::count(entry.begin(), entry.end(), ':') <= 5) {
    if (size_t slash = entry.find('/'); slash != std::string::npos) entry[slash] = ':';
  }
  return entry;
}

std::string S3BucketStorePath(const CLOUDURI& location) {
  return StorePath("s3", location.bucket, BucketStoreFileName(location.bucket));
}

std::string GSBucketStorePath(const CLOUDURI& location) {
  return StorePath("gs", location.bucket, location.bucket);
}

std::string AzureBucketStorePath(const CLOUDURI& location) {
  return StorePath("az", location.bucket, location.account + "_" + location.bucket);
}

void LoadBucketFile(CloudClient& client, const CLOUDURI& location, const std::vector<int>& sources) {
  Credentials& c = client.credentials;
  c.bucket = location.bucket;
  if (c.account.empty()) c.account = location.account;  // an Azure entry is named after it
  const std::string root = CredentialStoreRoot();
  const std::string path = root + client.BucketStorePath();
  CloudLogPrintf(LOG_TRACE, "Trying bucket store at: %s", path.c_str());

  if (location.bucket == kDefaultClientKey) {
    bool storeOnly = sources.size() == 1 && sources[0] == 1;
    if (location.scheme == "s3" && !storeOnly) {
      c.uses_credential_store = FolderHoldsAnEntry(path);
      CloudLogPrintf(LOG_TRACE, "Use manager: %s", c.uses_credential_store ? "true" : "false");
    } else {
      c.uses_credential_store = PathExists(path);
    }
    return;
  }
  if (IsRootKey(location.bucket)) {  // the alternate scheme root
    c.uses_credential_store = false;
    return;
  }

  c.uses_credential_store = true;
  std::string text;
  if (!ReadWholeFile(path, &text)) {
    CloudLogPrintf(LOG_WARNING, "Failed to open bucket file: %s", path.c_str());
    c.uses_credential_store = false;
    return;
  }
  nlohmann::json document = ParsePairing(text);
  if (document.is_discarded()) {
    CloudLogPrintf(LOG_ERROR, "Failed to parse bucket file: %s", path.c_str());
    c.uses_credential_store = false;
  }
  client.credPath = Member(document, "Credpath");
  if (!client.credPath.empty() && client.credPath[0] != '/') client.credPath.insert(0, root);
  client.storeRegion = Member(document, "Region");
  if (!client.storeRegion.empty()) c.region = client.storeRegion;
  client.storeTimestamp = Member(document, "Timestamp");
  client.storeBilling = Member(document, "Billing");
  client.billing = client.storeBilling;
  client.storeSas = Member(document, "SAS");
  c.sas_token = client.storeSas;
  if (c.posix_mode == Credentials::PosixMode::Unset || c.posix_mode == Credentials::PosixMode::None)
    c.posix_mode = PosixModeFromStore(Member(document, "posix"), c.posix_mode);

  client.LoadCredentialsFile(client.credPath);
  if (c.region.empty()) c.region = client.storeRegion;
}

int ListBucketStore(CloudList::RecordList& records, std::string_view scheme) {
  const std::string schemeText(scheme);
  records.push_back(CloudList::MakeTransportRecord(CloudList::kDirectory, schemeText + "://", ".",
                                                   "", 0, 0));
  const std::string folder = CredentialStoreRoot() + schemeText + "/bucketstore/";
  DIR* dir = real_opendir(folder.c_str());
  if (!dir) return -1;
  while (struct dirent* entry = real_readdir(dir)) {
    std::string fileName = entry->d_name;
    if (fileName == "." || fileName == "..") continue;
    std::string text;
    if (!ReadWholeFile(folder + fileName, &text)) continue;
    std::string bucket = fileName.size() > 3 ? fileName.substr(0, fileName.size() - 4) : fileName;
    nlohmann::json document = ParsePairing(text);
    if (document.is_discarded()) {
      CloudLogPrintf(LOG_WARNING, "Failed to parse bucket: %s", bucket.c_str());
      continue;
    }
    uint64_t seconds = LeadingDecimal(Member(document, "Timestamp"));
    records.push_back(CloudList::MakeTransportRecord(
        CloudList::kDirectory, schemeText + "://" + bucket + "/", bucket, "", 0, seconds * 1000));
  }
  real_closedir(dir);
  return 0;
}

int ClassifyPathComponent(std::string_view text) {
  std::string_view component = text.substr(0, text.find('/'));
  if (component.empty() || component == "." || component == "..") return kDirStatusSelfNames;
  if (component == kHiddenMetadataFolder) return kDirStatusHiddenOnly;
  return kDirStatusEntries;
}
