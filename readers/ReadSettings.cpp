/*
 * Turns environment values into the front end's settings and divides the download tokens into
 * available, reserved and withheld amounts. The text rules work on plain strings, and
 * ReadStreamerSettings applies them to the values set at that moment. InitDownloadTokens has to
 * run before ResetDownloadTokens, which relies on the reserve switch it stored.
 */
#include "readers/ReadSettings.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/ReaderSettings.h"

namespace {

// Text without a number gives 0, "12ms" gives 12, and a value out of range saturates. The last
// case sets errno, so the caller's value is put back.
int64_t SignedDecimal(const char* text) {
  int saved = errno;
  int64_t value = strtoll(text, nullptr, 10);
  errno = saved;
  return value;
}
}  // namespace

void ApplyTokenReserve(DownloadTokens& tokens) {
  uint64_t available = tokens.available.load();
  // 100 tokens split into 10 reserved and 90 available, 20 into 4 and 16, 500 into 24 and 476.
  // With 3, the minimum of 4 is not covered, so all 3 are reserved.
  uint64_t reserve = std::clamp<uint64_t>(available / 10, 4, 24);
  if (reserve >= available) {
    tokens.reserve = available;
    tokens.available = 0;
  } else {
    tokens.reserve = reserve;
    tokens.available = available - reserve;
  }
}

void InitDownloadTokens(DownloadTokens& tokens) {
  tokens.withheld = 0;
  tokens.returned = 0;
  tokens.available = GetDownloadTokens();
  tokens.reserve = 0;
  tokens.reserveEnabled = GetEnv("TAVO_GW_PRE") != nullptr;
  if (tokens.reserveEnabled) ApplyTokenReserve(tokens);
}

void ResetDownloadTokens(DownloadTokens& tokens, uint64_t count, bool relative) {
  uint64_t setting = GetDownloadTokens();
  tokens.available = count;
  tokens.returned = 0;
  // With a setting of 64, a relative count of 16 withholds 48; an enabled reserve then takes 4 of
  // the 16 and leaves 12.
  tokens.withheld = relative && setting != count ? setting - count : 0;
  if (tokens.reserveEnabled) ApplyTokenReserve(tokens);
}

uint64_t GetDownloadThreads(uint64_t fallback, bool useCpuCount) {
  uint64_t base = fallback;
  if (useCpuCount) {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell; fallback then stands.
    if (cpus > 0) base = static_cast<uint64_t>(cpus);
  }
  return DownloadThreadsFromText(GetEnv("TAVO_DL_THREADS"), base);
}

int ReaderTypeFromText(const char* profile, const char* reader) {
  if (profile && strcasecmp(profile, "hpc") == 0) return 257;
  if (profile && strcasecmp(profile, "direct") == 0) return 1;
  if (!reader) return 260;
  switch (atoi(reader)) {
    case 1: return 3;
    case 2: return 2;
    case 3: return 4;
    case 4: return 258;
    case 5: return 257;
    case 6: return 260;
    case 7: return 259;
    case 8: return 1;
    default: return 260;
  }
}

int64_t SlowThresholdFromText(const char* text) {
  int64_t value = text ? SignedDecimal(text) : 0;
  // A low value is replaced, not raised to the limit: 500 gives 2000, while 1000 stays.
  return value < 1000 ? 2000 : value;
}

int64_t DiagnosticsDurationFromText(const char* text) {
  int64_t value = SignedDecimal(text ? text : "");
  return value < 0 ? -1 : value;
}

int HeadThreadsFromText(const char* text) { return std::max(1, atoi(text)); }

StreamerSettings ReadStreamerSettings(const std::string& key) {
  StreamerSettings s;
  s.threads = static_cast<int>(GetDownloadThreads(8, true));
  if (const char* head = GetEnv("HEAD_THREADS")) s.threads = HeadThreadsFromText(head);
  const char* profile = GetEnv("TAVO_PROFILE");
  s.readerType = ReaderTypeFromText(profile, GetEnv("TAVO_READER"));
  if (profile && strcasecmp(profile, "hpc") == 0) CloudLogPrintf(LOG_DEBUG, "[%s] HPC profile set", key.c_str());
  if (profile && strcasecmp(profile, "direct") == 0) CloudLogPrintf(LOG_DEBUG, "[%s] DIRECT profile set", key.c_str());
  s.slowThresholdMs = SlowThresholdFromText(GetEnv("TAVO_SLOW_THRES"));
  // Presence alone counts, so a value of 0 also turns this on.
  s.readPatch = GetEnv("TAVO_READ_PATCH") != nullptr;
  if (const char* diag = GetEnv("TAVO_DIAG")) {
    s.diagnostics = true;
    s.diagnosticsDurationMs = DiagnosticsDurationFromText(diag);
  }
  if (GetEnv("TAVO_EXPERIMENTAL_MXF_HANDLER")) {
    s.mxfHandler = true;
    CloudLogPrintf(LOG_DEBUG, "[%s] Enabling experimental MXF handler", key.c_str());
  }
  return s;
}
