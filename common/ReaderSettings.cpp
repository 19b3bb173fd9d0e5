#include "common/ReaderSettings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "common/EnvMap.h"

namespace {

bool StartsWithNumber(const char* text) {
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') ++p;
  return isdigit(static_cast<unsigned char>(*p)) != 0;
}

// The variable read once, with errno kept as the caller had it.
template <typename Rule>
auto ReadOnce(const char* name, Rule rule) {
  int saved = errno;
  auto value = rule(GetEnv(name));
  errno = saved;
  return value;
}

// An unsigned setting: the default when the text is no number, `tooLarge`
// when it does not fit, else the value clamped to [low, high].
uint64_t UnsignedSetting(const char* text, uint64_t fallback, uint64_t tooLarge, uint64_t low,
                         uint64_t high) {
  uint64_t value = 0;
  switch (ReadUnsignedSetting(text, &value)) {
    case SettingNumber::kNone: return fallback;
    case SettingNumber::kTooLarge: return tooLarge;
    case SettingNumber::kValue: break;
  }
  return std::clamp(value, low, high);
}

}  // namespace

SettingNumber ReadUnsignedSetting(const char* text, uint64_t* value) {
  if (!text || !StartsWithNumber(text)) return SettingNumber::kNone;
  errno = 0;
  unsigned long long parsed = strtoull(text, nullptr, 10);
  if (errno == ERANGE) return SettingNumber::kTooLarge;
  *value = parsed;
  return SettingNumber::kValue;
}

uint64_t DownloadChunkSizeFromText(const char* text) {
  uint64_t mib = 8;
  switch (ReadUnsignedSetting(text, &mib)) {
    case SettingNumber::kNone: mib = 8; break;
    case SettingNumber::kTooLarge: mib = 16; break;
    case SettingNumber::kValue: break;
  }
  uint64_t capped = std::min<uint64_t>(mib, 16);
  return (capped + (capped == 0 ? 1 : 0)) << 20;
}

uint64_t GetDownloadChunkSize() {
  static const uint64_t bytes = ReadOnce("TAVO_DL_CHUNK_SZ", DownloadChunkSizeFromText);
  return bytes;
}

uint64_t ClusterCacheSizeFromText(const char* text) {
  return UnsignedSetting(text, 32, 12800, 2, 12800);
}

uint64_t GetClusterCacheSize() {
  static const uint64_t chunks = ReadOnce("TAVO_CLR_CACHE_SZ", ClusterCacheSizeFromText);
  return chunks;
}

double ClusterCoverageThresholdFromText(const char* text) {
  if (!text || !StartsWithNumber(text)) return 0.5;
  errno = 0;
  double value = strtod(text, nullptr);
  if (errno == ERANGE || !std::isfinite(value)) return 1.0;
  return std::clamp(value, 0.1, 1.0);
}

double GetClusterCoverageThreshold() {
  static const double threshold = ReadOnce("TAVO_CLR_COV_THR", ClusterCoverageThresholdFromText);
  return threshold;
}

uint64_t DownloadTokensFromText(const char* text) {
  return UnsignedSetting(text, 128, 12800, 2, 12800);
}

uint64_t GetDownloadTokens() {
  static const uint64_t tokens = ReadOnce("TAVO_DL_TOKENS", DownloadTokensFromText);
  return tokens;
}

uint64_t SplitThresholdFromText(const char* text) {
  return UnsignedSetting(text, 524288, 67108864, 262144, 67108864);
}

uint64_t GetSplitThreshold() {
  static const uint64_t bytes = ReadOnce("TAVO_SPLIT", SplitThresholdFromText);
  return bytes;
}

int32_t TrackerSizeFromText(const char* text) {
  if (!text || !StartsWithNumber(text)) return 10;
  errno = 0;
  long value = strtol(text, nullptr, 10);
  if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN) return 1000;
  return static_cast<int32_t>(std::clamp<long>(value, 10, 1000));
}

int32_t GetTrackerSize() {
  static const int32_t size = ReadOnce("TAVO_TRACKER_SZ", TrackerSizeFromText);
  return size;
}

uint64_t GcThresholdFromText(const char* text) {
  return UnsignedSetting(text, 134217728, 107374182400ULL, 33554432, 107374182400ULL);
}

uint64_t GetGcThreshold() {
  static const uint64_t bytes = ReadOnce("TAVO_GC_THR", GcThresholdFromText);
  return bytes;
}

uint64_t RandomSwitchThresholdFromText(const char* text) {
  return UnsignedSetting(text, 5, 1000, 5, 1000);
}

uint64_t GetRandomSwitchThreshold() {
  static const uint64_t threshold = ReadOnce("TAVO_RND_TOL_THR", RandomSwitchThresholdFromText);
  return threshold;
}
