#include "common/CloudLog.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/EnvMap.h"
#include "libc/PrivateAlloc.h"
#include "libc/RealFunctions.h"

namespace {

std::atomic<CloudLog*> g_log{nullptr};
// The last log taken out of use, for the next creation: the log is
// destroyed at exit while other threads may still be printing.
std::atomic<CloudLog*> g_retired{nullptr};

constexpr size_t kLineSize = 2048;

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const char* HeaderFormat(int level) {
  switch (level) {
    case LOG_DIAG: return "[DIAG][%s.%03ld][P/T: %d:%s] ";
    case LOG_TRACE: return "[TRACE][%s.%03ld][P/T: %d:%s] ";
    case LOG_DEBUG: return "[DEBUG][%s.%03ld][P/T: %d:%s] ";
    case LOG_DEV: return "[DEV][%s.%03ld][P/T: %d:%s] ";
    case LOG_WARNING: return "[WARNING][%s.%03ld][P/T: %d:%s] ";
    case LOG_ERROR: return "[ERROR][%s.%03ld][P/T: %d:%s] ";
    case LOG_ACCESS: return "[ACCESS][%s.%03ld][P/T: %d:%s] ";
    case LOG_DUMP: return "[DUMP][%s.%03ld][P/T: %d:%s] ";
    default: return nullptr;
  }
}

// The banners go to standard error even when a log file is the output.
void Banner(const char* text) {
  real_fprintf(stderr, "tavo: %s\n", text);
  real_fflush(stderr);
}

bool IsHigh(unsigned char c) { return c >= 0x80; }
bool IsControl(unsigned char c) { return c < 0x20; }

}  // namespace

size_t SanitizeLogText(char* text, size_t capacity) {
  size_t i = 0;
  while (i < capacity && text[i]) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool starts = IsHigh(c) || (IsControl(c) && c != '\t' && c != '\n' && c != 0x1B);
    if (!starts) {
      ++i;
      continue;
    }
    // A run takes in every following control or high byte, TAB, LF and
    // ESC included, and each of its bytes becomes one '?'.
    while (i < capacity && text[i]) {
      unsigned char r = static_cast<unsigned char>(text[i]);
      if (!IsHigh(r) && !IsControl(r)) break;
      text[i++] = '?';
    }
  }
  return i;
}

CloudLog* CloudLog::Instance() { return g_log.load(std::memory_order_acquire); }

void CloudLog::Init() {
  threshold_.store(LOG_ERROR);
  savedThreshold_ = LOG_ERROR;
  access_ = false;
  hexdump_ = false;
  diagStartNs_ = MonotonicNs();
  diagDurationMs_ = 300000;
  // A TAVO_CLOUD_DEBUG that is set but empty hides TAVO_LOG.
  const char* text = GetEnv("TAVO_CLOUD_DEBUG");
  if (!text) text = GetEnv("TAVO_LOG");
  output_ = stderr;
  ApplySettings(text ? text : "");
}

void CloudLog::ApplySettings(std::string_view text) {
  if (text.empty()) return;
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string_view rest(lowered);
  for (;;) {
    size_t comma = rest.find(',');
    ApplySetting(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

void CloudLog::ApplySetting(std::string_view piece) {
  if (!piece.empty() && (piece[0] == '.' || piece[0] == '/')) {
    std::string path(piece);
    bool perProcess = path.back() == '/';
    if (perProcess) {
      path += program_invocation_short_name;
      path += "_" + std::to_string(getpid()) + ".cloud.log";
    }
    // Never follow a symbolic link planted at the name, keep the log
    // private to the user, and never take over an existing per-process
    // file (its name is predictable).
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (perProcess ? O_EXCL : O_TRUNC);
    int fd = real_open(path.c_str(), flags, 0600);
    if (fd < 0) return;
    FILE* stream = real_fdopen(fd, "w");
    if (!stream) {
      real_close(fd);
      output_ = stderr;
      return;
    }
    output_ = stream;
    real_setvbuf(stdout, nullptr, _IONBF, 0);
    return;
  }
  struct Word {
    std::string_view word;
    int threshold;  // 0: a switch
  };
  static constexpr Word kWords[] = {
      {"diag", LOG_DIAG},   {"trace", LOG_TRACE}, {"debug", LOG_DEBUG}, {"dev", LOG_DEV},
      {"warning", LOG_WARNING}, {"error", LOG_ERROR}, {"access", 0}, {"hexdump", 0},
  };
  for (const Word& w : kWords) {
    if (piece != w.word) continue;
    if (w.threshold) {
      threshold_.exchange(w.threshold);
    } else if (piece == "access") {
      access_ = true;
    } else {
      hexdump_ = true;
    }
    return;
  }
}

bool CloudLog::IsEnabled(int level) const {
  if (level == LOG_DUMP) return hexdump_.load(std::memory_order_relaxed);
  if (level == LOG_ACCESS) return access_.load(std::memory_order_relaxed);
  return level >= threshold_.load(std::memory_order_relaxed);
}

void CloudLog::VPrint(int level, const char* format, va_list ap) {
  if (!IsEnabled(level)) return;
  if (const char* header = HeaderFormat(level)) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t micros = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    time_t seconds = static_cast<time_t>(micros / 1000000);
    tm local;
    char when[20] = "";
    if (localtime_r(&seconds, &local)) strftime(when, sizeof when, "%D %H:%M:%S", &local);
    long millis = static_cast<long>((micros % 1000000) / 1000);

    char name[16] = "";
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
    char thread[48];
    snprintf(thread, sizeof thread, "%s(%lu)", name, static_cast<unsigned long>(pthread_self()));

    char line[kLineSize];
    int h = snprintf(line, sizeof line, header, when, millis, static_cast<int>(getpid()), thread);
    if (h >= 0 && static_cast<size_t>(h) <= kLineSize - 1) {
      size_t room = kLineSize - h;
      int m = vsnprintf(line + h, room, format, ap);
      if (m < 0) {
        m = 0;
        line[h] = '\0';
      }
      size_t total = static_cast<size_t>(h) + m;
      size_t capacity = m;
      // A line that was cut, or fills the buffer exactly, gets no newline.
      if (total >= 2 && total <= kLineSize - 2 && line[total - 1] != '\n') {
        line[total] = '\n';
        line[total + 1] = '\0';
        capacity += 2;
      }
      SanitizeLogText(line + h, capacity < room ? capacity : room);
      real_fprintf(output_, "tavo: %s", line);
      real_fflush(output_);
    }
  }
  CheckDiagnosticsTimeout();
}

void CloudLog::EnableDiagnostics(int64_t durationMs) {
  if (threshold_.load() == LOG_DIAG) return;
  pthread_mutex_lock(&diagMutex_);
  if (threshold_.load() != LOG_DIAG) {
    Banner("**  Enabling diagnostics  **");
    diagStartNs_ = MonotonicNs();
    diagDurationMs_ = durationMs;
    savedThreshold_ = threshold_.load();
    threshold_.exchange(LOG_DIAG);
  }
  pthread_mutex_unlock(&diagMutex_);
}

void CloudLog::CheckDiagnosticsTimeout() {
  if (threshold_.load(std::memory_order_relaxed) != LOG_DIAG || diagDurationMs_.load() < 0) return;
  pthread_mutex_lock(&diagMutex_);
  // Another thread may have ended the window while this one waited.
  if (threshold_.load() == LOG_DIAG && diagDurationMs_.load() >= 0) {
    int64_t elapsedMs = (MonotonicNs() - diagStartNs_.load()) / 1000000;
    if (elapsedMs > diagDurationMs_.load()) {
      threshold_.exchange(savedThreshold_);
      Banner("**  Disabling diagnostics  **");
    }
  }
  pthread_mutex_unlock(&diagMutex_);
}

void CreateCloudLog() {
  CloudLog* log = g_retired.exchange(nullptr);
  if (!log) {
    void* memory = PrivateMalloc(sizeof(CloudLog));
    if (!memory) throw std::bad_alloc();
    log = new (memory) CloudLog;
  }
  log->Init();
  g_log.store(log, std::memory_order_release);
}

CloudLog* DetachCloudLog() { return g_log.exchange(nullptr); }

void DestroyCloudLog() {
  CloudLog* log = DetachCloudLog();
  // Kept, never freed: a thread may still be inside a print through it.
  if (log) g_retired.store(log);
}

bool CloudLogIsEnabled(int level) {
  CloudLog* log = CloudLog::Instance();
  return log && log->IsEnabled(level);
}

void CloudLogPrintf(int level, const char* format, ...) {
  CloudLog* log = CloudLog::Instance();
  if (!log) return;
  va_list ap;
  va_start(ap, format);
  log->VPrint(level, format, ap);
  va_end(ap);
}

void HexDump(int level, const void* data, uint64_t count, uint64_t base) {
  if (!CloudLogIsEnabled(level) || !data) return;
  CloudLogPrintf(level, "[HexDump] buffer address: %p", data);
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (uint64_t row = 0; row < count; row += 16) {
    char text[96];  // 72 characters for offsets of up to 12 hex digits
    int n = snprintf(text, sizeof text, "[HexDump] %012lx: ", static_cast<unsigned long>(base + row));
    for (uint64_t col = 0; col < 16 && n > 0 && static_cast<size_t>(n) < sizeof text; ++col) {
      size_t left = sizeof text - n;
      n += row + col < count ? snprintf(text + n, left, "%02x ", bytes[row + col])
                             : snprintf(text + n, left, "   ");
    }
    CloudLogPrintf(level, "%s", text);
  }
}

void HexDump(const void* data, uint64_t count, uint64_t base) { HexDump(LOG_DUMP, data, count, base); }
