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

// The setting's variable read through its rule once per process, with
// errno kept as the caller had it. Each rule has its own static.
template <auto Rule>
auto OnceSetting(const char* name) {
  static const auto value = [name] {
    int saved = errno;
    auto read = Rule(GetEnv(name));
    errno = saved;
    return read;
  }();
  return value;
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

uint64_t UnsignedSetting(const char* text, uint64_t fallback, uint64_t tooLarge, uint64_t low, uint64_t high) {
  uint64_t value = 0;
  switch (ReadUnsignedSetting(text, &value)) {
    case SettingNumber::kNone: return fallback;
    case SettingNumber::kTooLarge: return tooLarge;
    case SettingNumber::kValue: break;
  }
  return std::clamp(value, low, high);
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
  return OnceSetting<DownloadChunkSizeFromText>("TAVO_DL_CHUNK_SZ");
}

uint64_t DownloadThreadsFromText(const char* text, uint64_t base) {
  constexpr uint64_t kMinThreads = 8;
  constexpr uint64_t kMaxThreads = 512;
  uint64_t value = base;
  if (ReadUnsignedSetting(text, &value) == SettingNumber::kTooLarge) value = kMaxThreads;
  return std::clamp(value, kMinThreads, kMaxThreads);
}

uint64_t DownloadThreadsFrom(long processors, const char* text) {
  return DownloadThreadsFromText(text, processors > 0 ? static_cast<uint64_t>(processors) : 8);
}

uint64_t ClusterCacheSizeFromText(const char* text) {
  return UnsignedSetting(text, 32, 12800, 2, 12800);
}

uint64_t GetClusterCacheSize() {
  return OnceSetting<ClusterCacheSizeFromText>("TAVO_CLR_CACHE_SZ");
}

double ClusterCoverageThresholdFromText(const char* text) {
  if (!text || !StartsWithNumber(text)) return 0.5;
  errno = 0;
  double value = strtod(text, nullptr);
  if (errno == ERANGE || !std::isfinite(value)) return 1.0;
  return std::clamp(value, 0.1, 1.0);
}

double GetClusterCoverageThreshold() {
  return OnceSetting<ClusterCoverageThresholdFromText>("TAVO_CLR_COV_THR");
}

uint64_t DownloadTokensFromText(const char* text) {
  return UnsignedSetting(text, 128, 12800, 2, 12800);
}

uint64_t GetDownloadTokens() { return OnceSetting<DownloadTokensFromText>("TAVO_DL_TOKENS"); }

uint64_t SplitThresholdFromText(const char* text) {
  return UnsignedSetting(text, 524288, 67108864, 262144, 67108864);
}

uint64_t GetSplitThreshold() { return OnceSetting<SplitThresholdFromText>("TAVO_SPLIT"); }

int32_t SignedSetting(const char* text, int32_t fallback, int32_t outOfRange, int32_t low, int32_t high) {
  if (!text || !StartsWithNumber(text)) return fallback;
  errno = 0;
  long value = strtol(text, nullptr, 10);
  if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN) return outOfRange;
  return static_cast<int32_t>(std::clamp<long>(value, low, high));
}

int32_t TrackerSizeFromText(const char* text) { return SignedSetting(text, 10, 1000, 10, 1000); }

int32_t GetTrackerSize() { return OnceSetting<TrackerSizeFromText>("TAVO_TRACKER_SZ"); }

uint64_t GcThresholdFromText(const char* text) {
  return UnsignedSetting(text, 134217728, 107374182400ULL, 33554432, 107374182400ULL);
}

uint64_t GetGcThreshold() { return OnceSetting<GcThresholdFromText>("TAVO_GC_THR"); }

uint64_t RandomSwitchThresholdFromText(const char* text) {
  return UnsignedSetting(text, 5, 1000, 5, 1000);
}

uint64_t GetRandomSwitchThreshold() {
  return OnceSetting<RandomSwitchThresholdFromText>("TAVO_RND_TOL_THR");
}

uint64_t ColdCacheBudgetFromText(const char* text) { return UnsignedSetting(text, 0, 12800, 0, 12800); }

uint64_t GetColdCacheBudget() { return OnceSetting<ColdCacheBudgetFromText>("TAVO_COLD_CACHE"); }

int32_t ColdWindowSizeFromText(const char* text) { return SignedSetting(text, 1000, 100000, 10, 100000); }

int32_t GetColdWindowSize() { return OnceSetting<ColdWindowSizeFromText>("TAVO_COLD_SLD_WIN_SZ"); }

int32_t ColdWindowSecondsFromText(const char* text) { return SignedSetting(text, 5, 3600, 1, 3600); }

int32_t GetColdWindowSeconds() { return OnceSetting<ColdWindowSecondsFromText>("TAVO_COLD_SLD_WIN_SEC"); }

int32_t ColdWarmUpSecondsFromText(const char* text) { return SignedSetting(text, 1, 100, 1, 100); }

int32_t GetColdWarmUpSeconds() { return OnceSetting<ColdWarmUpSecondsFromText>("TAVO_COLD_CACHE_WARM_UP_TIME"); }

uint64_t ColdWarmUpLookupsFromText(const char* text) { return UnsignedSetting(text, 50, 5000, 0, 5000); }

uint64_t GetColdWarmUpLookups() { return OnceSetting<ColdWarmUpLookupsFromText>("TAVO_COLD_CACHE_WARM_UP_REQ"); }
