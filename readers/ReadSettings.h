// The read front end's settings, read from the environment map when a
// front end is built, and the per-file download-token record that the
// token-scheduled readers draw on. The FromText functions are the rules
// for any text (null: unset); the others read the environment. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct DownloadTokens {
  // Tokens handed back by retired or finished read-ahead streams, taken
  // whole by the next stream that reads ahead.
  std::atomic<uint64_t> returned{0};
  // Tokens of the process setting this record does not hold.
  uint64_t withheld = 0;
  std::atomic<uint64_t> available{0};
  // Held back out of available while reserveEnabled (TAVO_GW_PRE set).
  std::atomic<uint64_t> reserve{0};
  std::atomic<bool> reserveEnabled{false};
  // Chunks a read-ahead stream may hold at once, from the one it is read
  // at on; 0 is no bound. An ordinary open sets its download thread
  // count: a chunk scheduled further ahead could not download before
  // one of those is done, only wait complete and unread afterwards,
  // each holding a chunk of memory. A file opened ahead keeps 0: its
  // tokens are the chunks planned for it.
  uint64_t chunkWindow = 0;
};

// Moves a tenth of the available tokens, within [4, 24], into the reserve;
// all of them when that is not less than what is available.
void ApplyTokenReserve(DownloadTokens& tokens);
// The process token setting, the reserve switch from TAVO_GW_PRE, then the reserve.
void InitDownloadTokens(DownloadTokens& tokens);
// count tokens available; relative: the rest of the process setting is withheld.
void ResetDownloadTokens(DownloadTokens& tokens, uint64_t count, bool relative);

// From fallback (or the online processors when useCpuCount and known),
// then TAVO_DL_THREADS (DownloadThreadsFromText).
[[nodiscard]] uint64_t GetDownloadThreads(uint64_t fallback, bool useCpuCount);

// TAVO_PROFILE ("hpc" 257, "direct" 1, any case), else TAVO_READER
// (1 3, 2 2, 3 4, 4 258, 5 257, 6 260, 7 259, 8 1), else 260.
[[nodiscard]] int ReaderTypeFromText(const char* profile, const char* reader);

struct StreamerSettings {
  int threads = 8;
  int readerType = 260;
  bool diagnostics = false;
  int64_t diagnosticsDurationMs = 300000;
  int64_t slowThresholdMs = 2000;
  bool readPatch = false;
  bool mxfHandler = false;
};

// TAVO_SLOW_THRES: below 1000 (or no number) gives 2000.
[[nodiscard]] int64_t SlowThresholdFromText(const char* text);
// TAVO_DIAG's duration: no number 0, negative -1.
[[nodiscard]] int64_t DiagnosticsDurationFromText(const char* text);
// HEAD_THREADS: a C integer, at least 1 (fewer would leave pools without workers).
[[nodiscard]] int HeadThreadsFromText(const char* text);

// Every setting of a front end, in order; key names the object in the DEBUG lines.
[[nodiscard]] StreamerSettings ReadStreamerSettings(const std::string& key);
