#include "readers/IntervalCache.h"

#include <cstring>

std::string TemplateMethodName(const char* prettyText, const char* method) {
  auto [begin, end] = QKDOWNSTREAM::TrimPrettyFunctionName(prettyText, method);
  std::string name(begin, end);
  // GCC writes "Cache<Client>::Fill(...) [with Client = S3Client; ...]":
  // put the argument in place of the parameter's name.
  const char* with = std::strstr(prettyText, "[with ");
  size_t open = name.find('<');
  size_t close = name.find('>', open);
  if (!with || open == std::string::npos || close == std::string::npos) return name;
  std::string parameter = name.substr(open + 1, close - open - 1);
  std::string bindings(with + 6);
  size_t at = bindings.find(parameter + " = ");
  if (at == std::string::npos) return name;
  size_t valueStart = at + parameter.size() + 3;
  size_t valueEnd = bindings.find_first_of(";]", valueStart);
  return name.substr(0, open + 1) + bindings.substr(valueStart, valueEnd - valueStart) + name.substr(close);
}

bool ReadTracker::Track(uint64_t position) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t p = std::max(position, last_);
  if (entries_.size() >= capacity_) {
    auto [oldest, advance] = entries_.front();
    entries_.pop_front();
    span_ -= advance;
    positions_.erase(oldest);
  }
  entries_.emplace_back(p, p - last_);
  positions_.insert(p);
  span_ += p - last_;
  last_ = p;
  return span_ > kReadSpanLimit;
}

uint64_t ReadTracker::Smallest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return positions_.empty() ? 0 : *positions_.begin();
}

uint64_t ReadTracker::Span() {
  std::lock_guard<std::mutex> lock(mutex_);
  return span_;
}

void ReadTracker::Reset(uint64_t position) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  positions_.clear();
  span_ = 0;
  last_ = position;
}
