#include "cloud/client/CloudClient.h"

#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "cloud/client/CaBundle.h"
#include "common/CloudLog.h"
#include "libc/RealFunctions.h"

namespace {

std::string Lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsOneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  std::string lowered = Lowered(value);
  return std::find(words.begin(), words.end(), lowered) != words.end();
}

}  // namespace

bool IsTrueWord(std::string_view value) {
  return IsOneOf(value, {"true", "t", "yes", "y", "enabled", "enable", "1"});
}

int ParsePosixTagValue(const char* value) {
  if (IsOneOf(value, {"true", "t", "yes", "y", "enabled", "enforce", "enable", "1"})) return 1;
  if (IsOneOf(value, {"false", "f", "no", "n", "disabled", "disable", "0"})) return -1;
  if (IsOneOf(value, {"permissive"})) return 2;
  return 0;
}

CloudClient::~CloudClient() = default;

std::string CloudClient::SetupCaBundle() { return ::SetupCaBundle(); }

bool CloudClient::UpdateDeadDirMarkers(const std::vector<CLOUDURI>&, const std::vector<CLOUDURI>&, int) {
  static const char kLine[] = "UpdateDeadDirMarkers not implemented\n";
  real_fwrite(kLine, 1, sizeof kLine - 1, stderr);
  return false;
}

CloudClient::PosixMode CloudClient::QueryBucketPosixMode(const std::string&) {
  return PosixMode::Unset;
}

CloudClient::PosixMode CloudClient::ResolvePosixMode(const std::string& bucketUri,
                                                     PosixMode stored) {
  if (resolvedPosixMode.load() != 0) return credentials.posix_mode;
  PosixMode resolved = stored;
  if (stored != PosixMode::None) {
    CloudLogPrintf(LOG_TRACE, "Bucket %s posix mode = using cached value", bucketUri.c_str());
  } else {
    resolved = QueryBucketPosixMode(bucketUri);
  }
  resolvedPosixMode.store(static_cast<int32_t>(resolved));

  const char* name = nullptr;
  switch (resolved) {
    case PosixMode::Enabled: name = "enabled"; break;
    case PosixMode::EnabledWithMetadata: name = "EnabledWithMetadata"; break;
    case PosixMode::Permissive: name = "Permissive"; break;
    case PosixMode::PermissiveWithMetadata: name = "PermissiveWithMetadata"; break;
    case PosixMode::Disabled: name = "disabled"; break;
    default: break;
  }
  if (name) {
    credentials.posix_mode = resolved;
    CloudLogPrintf(LOG_TRACE, "Bucket %s configured with posix mode = %s", bucketUri.c_str(), name);
  } else {
    CloudLogPrintf(LOG_TRACE,
                   "Bucket %s cloud posix flag not found, using existing setting (global or "
                   "credentials)",
                   bucketUri.c_str());
  }
  return credentials.posix_mode;
}

Credentials::PosixMode PosixModeFromTags(const std::vector<BucketTag>& tags,
                                         const std::string& bucket, std::string_view what) {
  using PosixMode = Credentials::PosixMode;
  PosixMode result = PosixMode::Unset;
  bool withMetadata = false;
  const int whatLength = static_cast<int>(what.size());
  for (const BucketTag& tag : tags) {
    std::string key = Lowered(tag.key);
    if (key == "tavoposix") {
      CloudLogPrintf(LOG_TRACE, "Found posix tag for %.*s %s with value:%s\n", whatLength,
                     what.data(), bucket.c_str(), tag.value.c_str());
      switch (ParsePosixTagValue(tag.value.c_str())) {
        case 1: result = PosixMode::Enabled; break;
        case -1: result = PosixMode::Disabled; break;
        case 2: result = PosixMode::Permissive; break;
        default: break;  // an unknown word leaves the mode as it was
      }
    } else if (key == "tavoposixmetadata") {
      CloudLogPrintf(LOG_TRACE, "Found posix object metadata tag for %.*s %s with value:%s\n",
                     whatLength, what.data(), bucket.c_str(), tag.value.c_str());
      if (IsTrueWord(tag.value)) withMetadata = true;
    }
  }
  if (result == PosixMode::Enabled && withMetadata) return PosixMode::EnabledWithMetadata;
  if (result == PosixMode::Permissive && withMetadata) return PosixMode::PermissiveWithMetadata;
  return result;
}
