// The process-wide settings of the read path that several layers show or
// use: the download chunk size, the cluster reader's cache size, coverage
// threshold and download tokens, the interleaved reader's split threshold,
// tracker size, garbage-collection threshold and random-read switch. Each
// Get function reads its environment variable once per process (through
// GetEnv) and keeps the value; each FromText function is the rule behind
// it for any text (null: unset). Any thread; nothing allocates after the
// first call.
//
// The download thread count (TAVO_DL_THREADS) has its rule here alone: the
// read front end, the S3 client's summary and the GCS connection pool each
// apply it to their own starting count and read the variable themselves.
#pragma once

#include <cstdint>

// TAVO_DL_CHUNK_SZ in MiB as bytes: unset or without digits 8, out of range
// or above 16 gives 16, 0 gives 1.
[[nodiscard]] uint64_t GetDownloadChunkSize();
[[nodiscard]] uint64_t DownloadChunkSizeFromText(const char* text);

// TAVO_DL_THREADS over base: text without digits keeps base, a number too
// large for 64 bits gives 512; the result kept within [8, 512].
[[nodiscard]] uint64_t DownloadThreadsFromText(const char* text, uint64_t base);
// The same over the online processor count (8 when it is unknown: 0 or
// below).
[[nodiscard]] uint64_t DownloadThreadsFrom(long processors, const char* text);

// TAVO_CLR_CACHE_SZ, chunks of the cluster reader's main cache: default 32,
// at most 12800, at least 2.
[[nodiscard]] uint64_t GetClusterCacheSize();
[[nodiscard]] uint64_t ClusterCacheSizeFromText(const char* text);

// TAVO_CLR_COV_THR: default 0.5, kept within [0.1, 1.0].
[[nodiscard]] double GetClusterCoverageThreshold();
[[nodiscard]] double ClusterCoverageThresholdFromText(const char* text);

// TAVO_DL_TOKENS, downloads a reader may have in flight: default 128, at
// most 12800, at least 2.
[[nodiscard]] uint64_t GetDownloadTokens();
[[nodiscard]] uint64_t DownloadTokensFromText(const char* text);

// TAVO_SPLIT, bytes: default 512 KiB, kept within [256 KiB, 64 MiB].
[[nodiscard]] uint64_t GetSplitThreshold();
[[nodiscard]] uint64_t SplitThresholdFromText(const char* text);

// TAVO_COLD_CACHE, chunk slots for the cold caches of the whole process:
// default 0 (none), at most 12800 (a minus wraps, so -1 gives 12800).
[[nodiscard]] uint64_t GetColdCacheBudget();
[[nodiscard]] uint64_t ColdCacheBudgetFromText(const char* text);
// TAVO_COLD_SLD_WIN_SZ, lookups in a cold cache's hit window: default
// 1000, kept within [10, 100000].
[[nodiscard]] int32_t GetColdWindowSize();
[[nodiscard]] int32_t ColdWindowSizeFromText(const char* text);
// TAVO_COLD_SLD_WIN_SEC, the window's age limit in seconds: default 5,
// kept within [1, 3600].
[[nodiscard]] int32_t GetColdWindowSeconds();
[[nodiscard]] int32_t ColdWindowSecondsFromText(const char* text);
// TAVO_COLD_CACHE_WARM_UP_TIME, seconds a new cold cache scores in full:
// default 1, kept within [1, 100].
[[nodiscard]] int32_t GetColdWarmUpSeconds();
[[nodiscard]] int32_t ColdWarmUpSecondsFromText(const char* text);
// TAVO_COLD_CACHE_WARM_UP_REQ, lookups below which a cold cache scores in
// full: default 50, at most 5000.
[[nodiscard]] uint64_t GetColdWarmUpLookups();
[[nodiscard]] uint64_t ColdWarmUpLookupsFromText(const char* text);

// TAVO_TRACKER_SZ, read positions: default 10, kept within [10, 1000].
[[nodiscard]] int32_t GetTrackerSize();
[[nodiscard]] int32_t TrackerSizeFromText(const char* text);

// TAVO_GC_THR, bytes: default 128 MiB, kept within [32 MiB, 100 GiB].
[[nodiscard]] uint64_t GetGcThreshold();
[[nodiscard]] uint64_t GcThresholdFromText(const char* text);

// TAVO_RND_TOL_THR: default 5, kept within [5, 1000].
[[nodiscard]] uint64_t GetRandomSwitchThreshold();
[[nodiscard]] uint64_t RandomSwitchThresholdFromText(const char* text);

// How a setting's text reads as an unsigned decimal number, the way
// strtoull reads it (leading blanks and a sign accepted; a minus wraps).
enum class SettingNumber { kNone, kValue, kTooLarge };
[[nodiscard]] SettingNumber ReadUnsignedSetting(const char* text, uint64_t* value);
// An unsigned setting: `fallback` when the text is no number, `tooLarge`
// when it does not fit, else the value clamped to [low, high].
[[nodiscard]] uint64_t UnsignedSetting(const char* text, uint64_t fallback, uint64_t tooLarge, uint64_t low,
                                       uint64_t high);
// A signed 32-bit setting read the way strtol reads it: `fallback` when the
// text is no number, `outOfRange` when it does not fit 32 bits, else the
// value clamped to [low, high].
[[nodiscard]] int32_t SignedSetting(const char* text, int32_t fallback, int32_t outOfRange, int32_t low,
                                    int32_t high);
