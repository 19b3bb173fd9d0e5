#include "interpose/exec/SpawnDescriptorMap.h"

#include <cstdio>
#include <cstdlib>

std::string FormatSpawnDescriptorMap(pid_t parent, const std::map<int, int>& copies) {
  std::string entry = std::string(kSpawnDescriptorMapName) + "=" + std::to_string(parent);
  for (const auto& [fd, parentFd] : copies) entry += " " + std::to_string(fd) + ":" + std::to_string(parentFd);
  return entry;
}

namespace {

// A descriptor number at text, moving text past it; false when none.
bool ReadNumber(const char*& text, long* value) {
  char* end = nullptr;
  *value = std::strtol(text, &end, 10);
  if (end == text || *value < 0 || *value > 0x7fffffff) return false;
  text = end;
  return true;
}

}  // namespace

std::map<int, int> ParseSpawnDescriptorMap(const char* value, pid_t parent) {
  if (!value) return {};
  long pid = 0;
  if (!ReadNumber(value, &pid) || pid != parent) return {};
  std::map<int, int> copies;
  while (*value == ' ') {
    ++value;
    long fd = 0, parentFd = 0;
    if (!ReadNumber(value, &fd) || *value++ != ':' || !ReadNumber(value, &parentFd)) return {};
    copies[static_cast<int>(fd)] = static_cast<int>(parentFd);
  }
  return *value == '\0' ? copies : std::map<int, int>{};
}
