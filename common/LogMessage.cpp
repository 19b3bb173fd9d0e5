#include "common/LogMessage.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "common/CacheHome.h"
#include "libc/RealFunctions.h"

namespace {

// The last log path that could not be opened, for the life of the process.
std::mutex& FailedPathMutex() {
  static std::mutex m;
  return m;
}
std::string& FailedPath() {
  static std::string path;
  return path;
}

bool IsFailedPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(FailedPathMutex());
  return FailedPath() == path;
}

void RememberFailedPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(FailedPathMutex());
  FailedPath() = path;
}

}  // namespace

LogTargets GetLogTargets(const LogOptions& options, int level) {
  LogTargets t;
  t.toStderr = options.debugLevel >= level;
  t.toFile = options.logToFile && !options.logFilePath.empty() && !IsFailedPath(options.logFilePath);
  return t;
}

bool DebugLevelAtLeast(const LogOptions& options, int level) {
  LogTargets t = GetLogTargets(options, level);
  return t.toStderr || t.toFile;
}

LogMessage::LogMessage(const LogOptions& options, int level) : path_(&options.logFilePath) {
  LogTargets t = GetLogTargets(options, level);
  toStderr_ = t.toStderr;
  toFile_ = t.toFile;
}

LogMessage& LogMessage::Printf(const char* format, ...) {
  if (toStderr_) {
    va_list ap;
    va_start(ap, format);
    real_vfprintf(stderr, format, ap);
    va_end(ap);
  }
  if (toFile_) {
    FILE* f = OpenForAppend(path_->c_str(), 0640, 0);
    if (!f) {
      RememberFailedPath(*path_);
      toFile_ = false;
      return *this;
    }
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char stamp[30];
    size_t n = strftime(stamp, sizeof stamp, "%F@%T", &utc);
    stamp[n] = '\0';
    std::string stamped = std::string(stamp) + ":" + std::to_string(getpid()) + ":" + format;
    va_list ap;
    va_start(ap, format);
    real_vfprintf(f, stamped.c_str(), ap);
    va_end(ap);
    real_fclose(f);
  }
  return *this;
}
