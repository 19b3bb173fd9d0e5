#include "interpose/context/readahead/FileOrderDetection.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "libc/RealFunctions.h"

NumberedSequenceDetector::NumberedSequenceDetector(size_t capacity, const char* pattern)
    : capacity_(capacity), pattern_(pattern, std::regex::ECMAScript) {}

void NumberedSequenceDetector::Record(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (history_.size() >= capacity_) history_.pop_front();
  history_.push_back(path);
}

size_t NumberedSequenceDetector::HistorySize() {
  std::lock_guard<std::mutex> guard(mutex_);
  return history_.size();
}

bool NumberedSequenceDetector::Split(const std::string& name, std::string* prefix, int* number) const {
  std::smatch m;
  if (!std::regex_match(name, m, pattern_)) return false;
  const std::string digits = m[2].str();
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(digits.c_str(), &end, 10);
  if (errno == ERANGE || value > INT_MAX || value < INT_MIN || end == digits.c_str()) return false;
  if (prefix) *prefix = m[1].str();
  if (number) *number = static_cast<int>(value);
  return true;
}

std::string NumberedSequenceDetector::Prefix(const std::string& name) const {
  std::string prefix;
  return Split(name, &prefix, nullptr) ? prefix : std::string();
}

bool NumberedSequenceDetector::IsSequential() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (history_.size() < 3) return false;
  std::string prefix;
  int number = 0;
  if (!Split(history_.front(), &prefix, &number)) return false;
  for (size_t i = 1; i < history_.size(); ++i) {
    std::string p;
    int n = 0;
    if (!Split(history_[i], &p, &n) || p != prefix || number == INT_MAX || n != number + 1) return false;
    number = n;
  }
  return true;
}

bool SplitPathDirBase(std::string& path, std::string& dir, std::string& base, int makeAbsolute) {
  if (makeAbsolute != 0 && !path.empty()) {
    size_t slash = path.find('/');
    bool relative = slash == std::string::npos || (slash != 0 && path[slash - 1] != ':');
    char cwd[4096];
    if (relative && real_getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
  }
  size_t last = path.rfind('/');
  if (last == std::string::npos) {
    dir = path;
    base = path;
  } else {
    dir = last == 0 ? std::string(1, '/') : path.substr(0, last);
    base = path.substr(last + 1);
  }
  return !base.empty();
}
