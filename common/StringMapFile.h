// Key-value text files: one "key value\n" line per entry, keys and values
// without white space, at most 16383 bytes in all. Read and written through
// an open file object with the ClientFile operations read, write, lseek,
// ftruncate and sync (any type with those members works, so tests can pass a
// small fake). Messages go to standard error through the real_ stubs. The
// caller owns the file and serialises access to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "libc/RealFunctions.h"

namespace StringUtils {

using StringMap = std::map<std::string, std::string>;

// Largest accepted file, plus one: a read that fills the buffer is refused.
inline constexpr size_t kMapFileBuffer = 16384;

// Splits text into lines and stores the first two white-space separated
// tokens of each as key and value; lines with fewer tokens are skipped and a
// later line for a key replaces an earlier one.
void ParseMapText(const char* data, size_t size, StringMap& map);

// Reads once from the file's current position. False (with a warning) for a
// null file, a failed read or a file of 16384 bytes or more.
template <typename File>
[[nodiscard]] bool ParseMapFile(File* file, StringMap& map) {
  if (!file) {
    real_fprintf(stderr, "WARN: StringUtils::ParseMapFile - file is NULL\n");
    return false;
  }
  char buf[kMapFileBuffer];
  auto got = file->read(buf, sizeof buf);
  if (got < 0 || static_cast<size_t>(got) >= sizeof buf) {
    real_fprintf(stderr, "WARN: StringUtils::ParseMapFile - dataRead = %d\n", static_cast<int>(got));
    return false;
  }
  ParseMapText(buf, static_cast<size_t>(got), map);
  return true;
}

// Rewrites the file from offset 0 with the entries in key order, cuts it to
// the written length (a shorter map must not leave the old tail behind as
// extra entries) and syncs it.
template <typename File>
[[nodiscard]] bool WriteMapToFile(File& file, const StringMap& map) {
  if (file.lseek(0, SEEK_SET) != 0) return false;
  int64_t written = 0;
  for (const auto& [key, value] : map) {
    std::string line = key + " " + value;
    auto n = file.write(line.data(), line.size());
    if (n < 0 || static_cast<size_t>(n) != line.size()) {
      real_fprintf(stderr, "ERROR: StringUtils::WriteMapToFile - failed to write line %s (wrcount = %d)\n",
                   line.c_str(), static_cast<int>(line.size()));
      return false;
    }
    if (file.write("\n", 1) != 1) {
      real_fprintf(stderr, "ERROR: StringUtils::WriteMapToFile - failed to write a new line \n");
      return false;
    }
    written += static_cast<int64_t>(line.size()) + 1;
  }
  if (!file.ftruncate(written)) return false;
  return file.sync() == 0;
}

}  // namespace StringUtils
