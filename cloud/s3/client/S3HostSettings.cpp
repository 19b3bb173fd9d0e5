#include "cloud/s3/client/S3HostSettings.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "cloud/client/CredentialFile.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/ReaderSettings.h"

namespace {

constexpr std::string_view kHttpPrefix = "http://";
constexpr std::string_view kHttpsPrefix = "https://";

// The value as it may be logged: a password between the user's ":" and
// the last "@" is shown as "***".
std::string MaskedProxyValue(const std::string& value) {
  size_t at = value.rfind('@');
  if (at == std::string::npos) return value;
  size_t userStart = value.find("://");
  userStart = userStart == std::string::npos || userStart > at ? 0 : userStart + 3;
  size_t colon = value.find(':', userStart);
  if (colon == std::string::npos || colon > at) return value;
  return value.substr(0, colon + 1) + "***" + value.substr(at);
}

void RejectProxy(const std::string& value) {
  CloudLogPrintf(LOG_DEBUG, "%s: %s", "Cannot recognize proxy type",
                 MaskedProxyValue(value).c_str());
}

bool IsDecimalPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int value = std::stoi(port);
  return value > 0 && value <= 65535;
}

std::mutex& ProbePathsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& ProbePath(int which) {
  static std::string paths[2];
  return paths[which];
}

bool MentionsEc2(const std::string& path) {
  std::string text;
  if (!ReadWholeFile(path, &text)) return false;
  return text.find("EC2") != std::string::npos || text.find("ec2") != std::string::npos;
}

}  // namespace

void SplitAtColon(const char* begin, const char* end, std::string& first, std::string& second) {
  if (begin == end) return;
  const char* colon = std::find(begin, end, ':');
  first.assign(begin, colon);
  if (colon != end) second.assign(colon + 1, end);
}

bool ParseProxyVariable(const char* name, tavo::s3::S3ClientConfig& config) {
  const char* raw = GetEnv(name);
  if (!raw) return false;
  const std::string value = raw;
  if (value.size() <= 6) {
    RejectProxy(value);
    return false;
  }
  tavo::http::ProxySettings proxy = config.transport.proxy;
  std::string_view text = value;
  if (text.substr(0, kHttpPrefix.size()) == kHttpPrefix) {
    proxy.scheme = "http";
    text.remove_prefix(kHttpPrefix.size());
  } else if (text.substr(0, kHttpsPrefix.size()) == kHttpsPrefix) {
    proxy.scheme = "https";
    text.remove_prefix(kHttpsPrefix.size());
  } else {
    RejectProxy(value);
    return false;
  }
  if (size_t at = text.rfind('@'); at != std::string_view::npos) {
    SplitAtColon(text.data(), text.data() + at, proxy.user, proxy.password);
    text.remove_prefix(at + 1);
  }
  std::string host;
  std::string port;
  SplitAtColon(text.data(), text.data() + text.size(), host, port);
  if (host.empty() || !IsDecimalPort(port)) {
    RejectProxy(value);
    return false;
  }
  proxy.host = host;
  proxy.port = std::stoi(port);
  config.transport.proxy = proxy;
  CloudLogPrintf(LOG_DEBUG, "Proxy detected: %s://%s:%s ** user: %s", proxy.scheme.c_str(),
                 host.c_str(), port.c_str(), proxy.user.empty() ? "-" : proxy.user.c_str());
  return true;
}

void SetEc2ProbePaths(const std::string& hypervisorUuid, const std::string& systemVendor) {
  std::lock_guard<std::mutex> guard(ProbePathsMutex());
  ProbePath(0) = hypervisorUuid;
  ProbePath(1) = systemVendor;
}

bool IsRunningOnEc2() {
  std::string uuid = "/sys/hypervisor/uuid";
  std::string vendor = "/sys/devices/virtual/dmi/id/sys_vendor";
  {
    std::lock_guard<std::mutex> guard(ProbePathsMutex());
    if (!ProbePath(0).empty()) uuid = ProbePath(0);
    if (!ProbePath(1).empty()) vendor = ProbePath(1);
  }
  return MentionsEc2(uuid) || MentionsEc2(vendor);
}

uint64_t ReadAheadChunksFrom(uint64_t totalMemoryBytes, const char* text) {
  uint64_t value = std::max<uint64_t>(1, totalMemoryBytes >> 30);
  switch (ReadUnsignedSetting(text, &value)) {
    case SettingNumber::kNone: break;
    case SettingNumber::kTooLarge: value = 12800; break;
    case SettingNumber::kValue: break;
  }
  value = std::min<uint64_t>(value, 12800);
  return value < 9 ? 8 : value;
}

uint64_t GetReadAheadChunks() {
  static const uint64_t chunks = [] {
    int saved = errno;
    struct sysinfo info {};
    uint64_t memory = sysinfo(&info) == 0 ? uint64_t(info.totalram) * info.mem_unit : 0;
    uint64_t value = ReadAheadChunksFrom(memory, GetEnv("TAVO_DL_CHUNKS"));
    errno = saved;
    return value;
  }();
  return chunks;
}

uint64_t GetDownloadThreads() {
  static const uint64_t threads = [] {
    int saved = errno;
    uint64_t value = DownloadThreadsFrom(sysconf(_SC_NPROCESSORS_ONLN), GetEnv("TAVO_DL_THREADS"));
    errno = saved;
    return value;
  }();
  return threads;
}

std::string DownstreamConfigurationText() {
  struct Line {
    const char* label;
    std::string value;
  };
  const Line lines[] = {
      {"read ahead chunks: ", std::to_string(GetReadAheadChunks())},
      {"chunk size: ", std::to_string(GetDownloadChunkSize())},
      {"threads: ", std::to_string(GetDownloadThreads())},
      {"main cache size: ", std::to_string(GetClusterCacheSize())},
      {"request tracker size: ", std::to_string(GetTrackerSize())},
      {"cluster coverage switch thresh: ", std::to_string(GetClusterCoverageThreshold())},
      {"gc thres: ", std::to_string(GetGcThreshold())},
      {"long jump thres: ", std::to_string(268435456)},
      {"prefetch tokens: ", std::to_string(GetDownloadTokens())},
      {"chunk size: ", std::to_string(GetDownloadChunkSize())},
      {"interval split threshold: ", std::to_string(GetSplitThreshold())},
      {"switch to random threshold: ", std::to_string(GetRandomSwitchThreshold())},
  };
  std::string text;
  for (const Line& line : lines) {
    if (!text.empty()) text += '\n';
    text += "tavo: [TRACE]\t";
    text += line.label;
    text += line.value;
  }
  return text;
}
