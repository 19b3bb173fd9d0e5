#include "cloud/s3/client/S3RequestOptions.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "common/CloudLog.h"

namespace {

constexpr std::array<std::string_view, 7> kAclNames = {
    "private_",           "public_read",       "public_read_write",        "authenticated_read",
    "aws_exec_read",      "bucket_owner_read", "bucket_owner_full_control"};

// The header values of the canned ACLs and storage classes, by code.
constexpr std::array<const char*, 8> kAclHeaders = {
    "",          "private",           "public-read",         "public-read-write",
    "authenticated-read", "aws-exec-read", "bucket-owner-read", "bucket-owner-full-control"};
constexpr std::array<const char*, 4> kStorageClasses = {"", "STANDARD", "REDUCED_REDUNDANCY",
                                                        "STANDARD_IA"};

bool IsOptionName(const std::string& token) { return token.compare(0, 2, "--") == 0; }

// Tokens at single blanks: two blanks in a row give an empty token.
std::vector<std::string> SplitAtBlanks(const std::string& text) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  for (;;) {
    size_t blank = text.find(' ', pos);
    if (blank == std::string::npos) {
      tokens.push_back(text.substr(pos));
      return tokens;
    }
    tokens.push_back(text.substr(pos, blank - pos));
    pos = blank + 1;
  }
}

void ApplyOption(S3RequestOptions& o, const std::string& name, const std::string& value) {
  if (name == "--sse") {
    o.serverSideEncryption = value == "aws:kms" ? 2 : 1;
  } else if (name == "--acl") {
    if (int32_t acl = ParseCannedAcl(value)) o.cannedAcl = acl;
  } else if (name == "--storage-class") {
    for (int32_t i = 1; i < int32_t(kStorageClasses.size()); ++i)
      if (value == kStorageClasses[i]) o.storageClass = i;
  } else if (name == "--sse-write-c") {
    o.writeKeyAlgorithm = value.empty() ? "AES256" : value;
  } else if (name == "--sse-write-c-key") {
    o.writeKey = value;
  } else if (name == "--sse-read-c") {
    o.readKeyAlgorithm = value.empty() ? "AES256" : value;
  } else if (name == "--sse-read-c-key") {
    o.readKey = value;
  } else if (name == "--sse-kms-key-id") {
    o.kmsKeyId = value;
  } else {
    CloudLogPrintf(LOG_WARNING, "%s", "Invalid option in AWS_S3OPTIONS");
  }
}

// The raw key becomes its Base64 text and the Base64 of its MD5 digest.
void EncodeKey(std::string& key, std::string& md5) {
  if (key.empty()) return;
  tavo::s3::CustomerKey encoded = tavo::s3::CustomerKey::FromRawKey(key);
  key = std::move(encoded.keyBase64);
  md5 = std::move(encoded.keyMd5Base64);
}

bool IsSwapWord(const char* text, std::string_view word) {
  std::string_view value = text;
  return value == word || (value.size() == word.size() + 1 &&
                           value.substr(0, word.size()) == word && value.back() == ' ');
}

std::mutex& OverrideMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& OverrideValue() {
  static std::optional<std::string> value;
  return value;
}

tavo::s3::CustomerKey Triple(const std::string& algorithm, const std::string& key,
                             const std::string& md5) {
  tavo::s3::CustomerKey out;
  if (key.empty()) return out;
  out.algorithm = algorithm.empty() ? "AES256" : algorithm;
  out.keyBase64 = key;
  out.keyMd5Base64 = md5;
  return out;
}

}  // namespace

int32_t ParseCannedAcl(std::string_view name) {
  for (size_t i = 0; i < kAclNames.size(); ++i)
    if (name == kAclNames[i]) return int32_t(i + 1);
  return 0;
}

S3RequestOptions ParseS3OptionsText(const char* options, const char* dirSwap) {
  S3RequestOptions o;
  if (!options) return o;
  std::vector<std::string> tokens = SplitAtBlanks(options);
  std::string pendingName;
  std::string pendingValue;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    bool last = i + 1 == tokens.size();
    if (!IsOptionName(token) && !last) {
      pendingValue = token;
      continue;
    }
    if (!pendingName.empty()) {
      if (last && !IsOptionName(token)) pendingValue = token;
      ApplyOption(o, pendingName, pendingValue);
      pendingValue.clear();
    }
    pendingName = token;
  }
  EncodeKey(o.writeKey, o.writeKeyMd5);
  EncodeKey(o.readKey, o.readKeyMd5);

  if (dirSwap) {
    if (IsSwapWord(dirSwap, "yes")) {
      std::swap(o.writeKeyAlgorithm, o.readKeyAlgorithm);
      std::swap(o.writeKey, o.readKey);
      std::swap(o.writeKeyMd5, o.readKeyMd5);
    } else if (IsSwapWord(dirSwap, "src")) {
      o.writeKeyAlgorithm = o.readKeyAlgorithm;
      o.writeKey = o.readKey;
      o.writeKeyMd5 = o.readKeyMd5;
    } else if (IsSwapWord(dirSwap, "dst")) {
      o.readKeyAlgorithm = o.writeKeyAlgorithm;
      o.readKey = o.writeKey;
      o.readKeyMd5 = o.writeKeyMd5;
    }
  }
  return o;
}

tavo::s3::CustomerKey WriteCustomerKey(const S3RequestOptions& o) {
  return Triple(o.writeKeyAlgorithm, o.writeKey, o.writeKeyMd5);
}

tavo::s3::CustomerKey ReadCustomerKey(const S3RequestOptions& o) {
  return Triple(o.readKeyAlgorithm, o.readKey, o.readKeyMd5);
}

tavo::s3::WriteOptions ToWriteOptions(const S3RequestOptions& o) {
  using tavo::s3::ServerSideEncryption;
  tavo::s3::WriteOptions out;
  out.sse = o.serverSideEncryption == 2   ? ServerSideEncryption::Kms
            : o.serverSideEncryption == 1 ? ServerSideEncryption::Aes256
                                          : ServerSideEncryption::None;
  out.kmsKeyId = o.kmsKeyId;
  out.customerKey = WriteCustomerKey(o);
  if (o.storageClass > 0 && o.storageClass < int32_t(kStorageClasses.size()))
    out.storageClass = kStorageClasses[o.storageClass];
  if (o.cannedAcl > 0 && o.cannedAcl < int32_t(kAclHeaders.size()))
    out.cannedAcl = kAclHeaders[o.cannedAcl];
  return out;
}

void SetS3OptionsOverride(std::optional<std::string> options) {
  std::lock_guard<std::mutex> guard(OverrideMutex());
  OverrideValue() = std::move(options);
}

std::optional<std::string> GetS3OptionsOverride() {
  std::lock_guard<std::mutex> guard(OverrideMutex());
  return OverrideValue();
}
