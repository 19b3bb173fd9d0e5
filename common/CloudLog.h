// The log: the one diagnostic channel of the core. Every component reports
// through CloudLogPrintf with a level and a printf format; the process's
// CloudLog decides by a threshold and two switches whether a line is
// written, and writes it with a fixed header to standard error or to the
// log file named by TAVO_CLOUD_DEBUG (else TAVO_LOG), read at creation.
//
// Until CreateCloudLog has run (and after DestroyCloudLog) calls have no
// effect. Printing is thread-safe and takes no lock of its own outside
// diagnostics mode; each line is formatted in a 2048-byte stack buffer and
// written through the real_ stubs. Creation and destruction are not
// synchronised with printing: they run while the process is single-threaded
// or at shut-down. The object comes from the private allocator.
#pragma once

#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

enum CloudLogLevel : int {
  LOG_DIAG = 1,  // written only while diagnostics mode is on
  LOG_TRACE = 2,
  LOG_DEBUG = 3,
  LOG_DEV = 4,
  LOG_WARNING = 5,
  LOG_ERROR = 6,  // the default threshold
  LOG_ACCESS = 100,  // only with the "access" switch
  LOG_DUMP = 101,  // only with the "hexdump" switch
};

class CloudLog {
 public:
  // The process's log, or null before creation and after destruction.
  static CloudLog* Instance();

  // Defaults, then the settings text from the environment (GetEnv).
  void Init();
  // The whole text: lowered, cut at ',' and applied piece by piece.
  void ApplySettings(std::string_view text);
  // One lowered piece: a path ('.' or '/' first; a folder when it ends
  // with '/') or one of the words trace, debug, dev, warning, error,
  // access, hexdump. Anything else is ignored.
  void ApplySetting(std::string_view piece);

  [[nodiscard]] bool IsEnabled(int level) const;
  // Writes one line (header, message cleaned of unprintable bytes).
  void VPrint(int level, const char* format, va_list ap);

  // Every level but ACCESS and DUMP prints for durationMs milliseconds
  // (negative: until further notice); does nothing while already on.
  void EnableDiagnostics(int64_t durationMs);
  // Ends diagnostics mode once its window has run out.
  void CheckDiagnosticsTimeout();

  [[nodiscard]] int threshold() const { return threshold_.load(std::memory_order_relaxed); }
  [[nodiscard]] FILE* output() const { return output_; }

 private:
  std::atomic<int> threshold_{LOG_ERROR};
  int savedThreshold_ = LOG_ERROR;  // guarded by diagMutex_
  FILE* output_ = nullptr;          // never closed by the log
  std::atomic<bool> access_{false};
  std::atomic<bool> hexdump_{false};
  pthread_mutex_t diagMutex_ = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<int64_t> diagStartNs_{0};  // monotonic clock
  std::atomic<int64_t> diagDurationMs_{300000};
};

// Initialises the process's log, in the memory of the last one destroyed
// when there is one; a live one is left as it is (neither freed nor
// closed).
void CreateCloudLog();
// Takes the process's log out of use; its output stream stays open. Its
// memory stays for the next creation, since other threads may still be
// printing through it (exit destroys the log while they run).
void DestroyCloudLog();
// Takes the process's log out of use without freeing it, for when other
// threads may still be printing through it; the caller owns what it returns.
CloudLog* DetachCloudLog();

void CloudLogPrintf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[nodiscard]] bool CloudLogIsEnabled(int level);

// A hexadecimal dump through the log: an address line, then one line per
// 16 bytes with the offset base + row. The second form dumps at LOG_DUMP.
void HexDump(int level, const void* data, uint64_t count, uint64_t base);
void HexDump(const void* data, uint64_t count, uint64_t base);

// Replaces, in place, every run of unprintable bytes of the NUL-terminated
// text by as many '?': a run starts at a control byte other than TAB, LF
// and ESC, or at a byte of 0x80 and above, and takes in every following
// control or high byte. Looks at no more than capacity bytes, so the text
// keeps its length and never grows. Returns the text's length.
size_t SanitizeLogText(char* text, size_t capacity);
