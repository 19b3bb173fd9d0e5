#include "cloud/client/CredentialFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <vector>

#include "cloud/client/CloudClient.h"
#include "common/CloudLog.h"
#include "libc/RealFunctions.h"

namespace {

enum class ValueKind {
  kTextAll,      // everything after the first "="
  kTextField,    // up to a second "="
  kInteger,      // the leading digits of the value
  kBoolean,      // IsTrueWord of the value
  kFlag,         // may stand alone; a value is ignored
  kFlagOrValue,  // may stand alone; a value that follows is read as a boolean
};

struct KeyEntry {
  int id;
  ValueKind kind;
  std::array<std::string_view, 3> aliases;  // unused places are empty
};

// In search order. A constant table: nothing to build or free.
constexpr KeyEntry kKeyTable[] = {
    {kKeyAccessKeyId, ValueKind::kTextAll,
     {"aws_access_key_id", "awsaccesskeyid", "azure_storage_access_key"}},
    {kKeySecretAccessKey, ValueKind::kTextAll,
     {"aws_secret_access_key", "awssecretaccesskey", "awssecretkey"}},
    {kKeySessionToken, ValueKind::kTextAll, {"aws_session_token"}},
    {kKeyEndpoint, ValueKind::kTextAll, {"aws_endpoint", "awsendpoint", "endpoint"}},
    {kKeyHost, ValueKind::kTextField, {"host"}},
    {kKeyRegion, ValueKind::kTextField, {"aws_region", "awsregion", "region"}},
    {kKeyAzureAccount, ValueKind::kTextField, {"azure_storage_account"}},
    {kKeyPathStyle, ValueKind::kFlag, {"pathstyle", "path-style"}},
    {kKeySkipSslVerify, ValueKind::kFlag, {"no-verify-ssl", "skip-ssl", "skipssl"}},
    {kKeyDisableSsl, ValueKind::kFlag, {"disable-ssl", "no-ssl", "nossl"}},
    {kKeyNoDeleteObjects, ValueKind::kFlag, {"no-delete-objects", "nodeleteobjects"}},
    {kKeyNoObjectTagging, ValueKind::kFlag, {"no-object-tagging", "noobjecttagging"}},
    {kKeyNoObjectAcl, ValueKind::kFlag, {"no-object-acl", "noobjectacl"}},
    {kKeyDirectoryMarker, ValueKind::kFlag, {"directory-marker", "directorymarker"}},
    {kKeyNoRemoteCopy, ValueKind::kFlag, {"no-remote-copy", "noremotecopy"}},
    {kKeyIgnoreEmptyPrefixes, ValueKind::kFlag, {"ignore-empty-prefixes", "ignoreemptyprefixes"}},
    {kKeyMinPartSize, ValueKind::kInteger, {"min-part-size-mb"}},
    {kKeyMaxPartSize, ValueKind::kInteger, {"max-part-size-mb"}},
    {kKeyPartSize, ValueKind::kInteger, {"part-size-mb"}},
    {kKeyPartIncInterval, ValueKind::kInteger, {"part-inc-interval"}},
    {kKeyPosix, ValueKind::kBoolean, {"posix"}},
    {kKeyMaxPathElement, ValueKind::kInteger, {"max-path-element"}},
    {kKeyMaxPath, ValueKind::kInteger, {"max-path"}},
    {kKeyWriteCondition, ValueKind::kBoolean, {"write-condition"}},
    {kKeyNoBackgroundListing, ValueKind::kFlag, {"no-background-listing"}},
    {kKeyNoParallelListing, ValueKind::kFlagOrValue, {"no-parallel-listing"}},
    {kKeyListingIncreasedTimeout, ValueKind::kFlag, {"listing-increased-timeout"}},
};

bool NeedsValue(ValueKind kind) {
  return kind == ValueKind::kTextAll || kind == ValueKind::kTextField ||
         kind == ValueKind::kInteger || kind == ValueKind::kBoolean;
}

// The value read as atoi reads it (a sign, then digits; 0 when there are
// none), with a negative result meaning "not set": -1.
int32_t LeadingInteger(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = std::min<int64_t>(value * 10 + (c - '0'), INT32_MAX);
  }
  if (negative && value != 0) return -1;
  return static_cast<int32_t>(value);
}

// Calls onLine with each line of the file, a trailing CR dropped.
template <typename OnLine>
bool ForEachLine(const std::string& path, OnLine onLine) {
  std::string text;
  if (path.empty() || !ReadWholeFile(path, &text)) return false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(ReadCredentialLine(line));
    pos = end + 1;
  }
  return true;
}

// The keys both S3 and Azure apply the same way; false for any other key.
bool ApplySharedKey(Credentials& c, const CredentialLine& line) {
  switch (line.key) {
    case kKeySkipSslVerify: c.skip_ssl_verify = true; return true;
    case kKeyDisableSsl: c.disable_ssl = true; return true;
    case kKeyMinPartSize: c.min_part_size_mb = LeadingInteger(line.value); return true;
    case kKeyMaxPartSize: c.max_part_size_mb = LeadingInteger(line.value); return true;
    case kKeyPartSize: c.part_size_mb = LeadingInteger(line.value); return true;
    case kKeyPartIncInterval: c.part_inc_interval = LeadingInteger(line.value); return true;
    case kKeyPosix: {
      bool on = IsTrueWord(line.value);
      c.posix_mode = on ? Credentials::PosixMode::Enabled : Credentials::PosixMode::Disabled;
      CloudLogPrintf(LOG_TRACE, "Credentials posix mode is %s", on ? "enabled" : "disabled");
      return true;
    }
    case kKeyMaxPathElement:
      c.max_path_element_size = std::clamp(LeadingInteger(line.value), 20, 4096);
      CloudLogPrintf(LOG_TRACE, "max_path_element_size set to %d", c.max_path_element_size);
      c.split_at = std::max(20, c.max_path_element_size - 3);
      CloudLogPrintf(LOG_TRACE, "split_at set to %d", c.split_at);
      return true;
    case kKeyMaxPath:
      c.max_path_size = std::clamp(LeadingInteger(line.value), 256, 4096);
      CloudLogPrintf(LOG_TRACE, "max_path_size set to %d", c.max_path_size);
      return true;
    default: return false;
  }
}

std::string Uppered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return text;
}

// The server kind a host value names; may add feature switches.
void DetectServer(Credentials& c, const std::string& value, std::vector<int>& features) {
  std::string host = Uppered(value);
  CloudLogPrintf(LOG_TRACE, "Non aws host found: %s", host.c_str());
  c.write_condition = false;
  auto contains = [&](const char* word) { return host.find(word) != std::string::npos; };
  if (host == "VIPR") {
    c.server_type = Credentials::kVipr;
  } else if (host == "MINIO") {
    c.server_type = Credentials::kMinio;
    CloudLogPrintf(LOG_TRACE, "Detected Minio");
    features.push_back(kKeyDirectoryMarker);
  } else if (host == "CLEVERSAFE") {
    c.server_type = Credentials::kCleversafe;
  } else if (host == "STORAGEGRID") {
    c.server_type = Credentials::kStorageGrid;
    CloudLogPrintf(LOG_TRACE, "Detected StorageGRID");
  } else if (host == "WD-ACTIVESCALE") {
    c.server_type = Credentials::kWdActiveScale;
  } else if (host == "UPLOADSERVER") {
    c.server_type = Credentials::kGcsInterop;
    CloudLogPrintf(LOG_TRACE, "Detected GCS S3 interoperability");
    features.push_back(kKeyNoDeleteObjects);
    features.push_back(kKeyNoObjectTagging);
  } else if (contains("SCALITY")) {
    c.server_type = Credentials::kScality;
  } else if (contains("IBM")) {
    c.server_type = Credentials::kIbm;
  } else if (contains("CLOUDIAN")) {
    c.server_type = Credentials::kCloudian;
  } else if (contains("CORVEX")) {
    c.server_type = Credentials::kCorvex;
    CloudLogPrintf(LOG_TRACE, "Detected CORVEX");
    features.push_back(kKeyListingIncreasedTimeout);
    c.no_parallel_listing = true;
    c.write_condition = true;
  } else {
    c.server_type = Credentials::kOtherServer;
    CloudLogPrintf(LOG_DEBUG, "Using unrecognized host: %s", host.c_str());
  }
}

// The collected S3 feature switches, each once, in increasing order.
void ApplyFeatures(Credentials& c, std::vector<int> features) {
  std::sort(features.begin(), features.end());
  features.erase(std::unique(features.begin(), features.end()), features.end());
  for (int feature : features) {
    const char* line = nullptr;
    switch (feature) {
      case kKeyNoDeleteObjects:
        c.no_delete_objects = true;
        line = "S3 feature disabled: DeleteObjects";
        break;
      case kKeyNoObjectTagging:
        c.no_object_tagging = true;
        line = "S3 feature disabled: ObjectTagging";
        break;
      case kKeyNoObjectAcl:
        c.no_object_acl = true;
        line = "S3 feature disabled: ObjectACL";
        break;
      case kKeyDirectoryMarker:
        c.directory_markers = true;
        line = "S3 feature enabled: Directory Markers";
        break;
      case kKeyNoRemoteCopy:
        c.no_remote_copy = true;
        line = "S3 feature disabled: Remote Copy";
        break;
      case kKeyIgnoreEmptyPrefixes:
        c.invalid_dir_detection = true;
        line = "S3 feature enabled: Invalid dir detection";
        break;
      case kKeyNoBackgroundListing:
        c.no_background_listing = true;
        line = "S3 feature disabled: background listing";
        break;
      case kKeyListingIncreasedTimeout:
        c.listing_increased_timeout = true;
        line = "S3 feature enabled: listing with increased timeout";
        break;
      default: break;
    }
    if (line) CloudLogPrintf(LOG_DEBUG, "%s", line);
  }
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* text) {
  int fd = real_open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[8192];
  ssize_t n;
  while ((n = real_read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, size_t(n));
  real_close(fd);
  return n == 0;
}

CredentialLine ReadCredentialLine(std::string_view raw) {
  CredentialLine out;
  std::string line;
  line.reserve(raw.size());
  for (char c : raw)
    if (c != ' ') line += c;
  if (line.empty()) return out;
  if (line[0] == '#') {
    out.key = kKeyComment;
    return out;
  }
  size_t equals = line.find('=');
  out.hasValue = equals != std::string::npos;
  std::string key = line.substr(0, equals);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  for (const KeyEntry& entry : kKeyTable) {
    if (NeedsValue(entry.kind) && !out.hasValue) continue;
    if (std::find(entry.aliases.begin(), entry.aliases.end(), key) == entry.aliases.end()) continue;
    CloudLogPrintf(LOG_TRACE, "Found option [%s]", key.c_str());
    out.key = entry.id;
    if (out.hasValue) {
      std::string rest = line.substr(equals + 1);
      if (entry.kind == ValueKind::kTextField) rest = rest.substr(0, rest.find('='));
      if (entry.kind != ValueKind::kFlag) out.value = std::move(rest);
    }
    return out;
  }
  // A line without "=" may be a secret pasted on its own: only its start
  // goes to the log.
  std::string shown = out.hasValue ? key : line.substr(0, 4) + "...";
  CloudLogPrintf(LOG_WARNING, "Unknown option [%s]", shown.c_str());
  out.value.clear();
  return out;
}

bool ApplyS3CredentialFile(Credentials& c, const std::string& path) {
  std::vector<int> features;
  int writeCondition = -1;  // -1: not given
  int noParallelListing = -1;
  bool savedWriteCondition = c.write_condition;
  c.write_condition = true;
  bool opened = ForEachLine(path, [&](const CredentialLine& line) {
    if (ApplySharedKey(c, line)) return;
    switch (line.key) {
      case kKeyAccessKeyId: c.access_key_id = line.value; break;
      case kKeySecretAccessKey: c.secret_access_key = line.value; break;
      case kKeySessionToken: c.session_token = line.value; break;
      case kKeyEndpoint: c.endpoint = line.value; break;
      case kKeyRegion: c.region = line.value; break;
      case kKeyHost: DetectServer(c, line.value, features); break;
      case kKeyPathStyle: c.path_style = true; break;
      case kKeyWriteCondition: writeCondition = IsTrueWord(line.value); break;
      case kKeyNoParallelListing:
        noParallelListing = !line.hasValue || IsTrueWord(line.value);
        break;
      case kKeyNoDeleteObjects:
      case kKeyNoObjectTagging:
      case kKeyNoObjectAcl:
      case kKeyDirectoryMarker:
      case kKeyNoRemoteCopy:
      case kKeyIgnoreEmptyPrefixes:
      case kKeyNoBackgroundListing:
      case kKeyListingIncreasedTimeout: features.push_back(line.key); break;
      default: break;
    }
  });
  if (!opened) {
    c.write_condition = savedWriteCondition;
    c.uses_credential_store = false;
    return false;
  }
  if (writeCondition >= 0) c.write_condition = writeCondition;
  if (noParallelListing >= 0) c.no_parallel_listing = noParallelListing;
  CloudLogPrintf(LOG_DEBUG, "Write condition is %s", c.write_condition ? "enabled" : "disabled");
  CloudLogPrintf(LOG_DEBUG, "Parallel listing is %s",
                 c.no_parallel_listing ? "disabled" : "enabled");
  ApplyFeatures(c, std::move(features));
  if (c.server_type == Credentials::kMinio) {
    if (c.max_path_size == 1024) c.max_path_size = 1015;
    if (c.max_path_element_size == 1024) c.max_path_element_size = 255;
  }
  c.keys_missing = c.access_key_id.empty() || c.secret_access_key.empty();
  return true;
}

bool ApplyAzureCredentialFile(Credentials& c, const std::string& path) {
  bool opened = ForEachLine(path, [&](const CredentialLine& line) {
    if (ApplySharedKey(c, line)) return;
    if (line.key == kKeyAccessKeyId) c.access_key_id = line.value;
    if (line.key == kKeyAzureAccount) c.account = line.value;
  });
  if (!opened) c.uses_credential_store = false;
  return opened;
}
