// RuntimeSettings: the block through which option values reach the layers
// that keep their own copy (remote file-system layer, metadata cache, shared
// store, retry policies). One process-wide block, built on first use; the
// scalar members are written without a lock and read as whole values. The
// folder list and the exclusive-write set are owned copies read through
// snapshots, so a later push can never leave a reader with a freed text.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

struct GlobalOptions;

struct RuntimeSettings {
  int32_t dirTimeout = 15;  // seconds
  uint8_t dirTree = 1;
  uint8_t posixOverride = 0;  // POSIX metadata on for every credential set
  int32_t uid = -1;
  int32_t gid = -1;
  int32_t fileMode = -1;
  int32_t dirMode = -1;
  float retryFactor = 1.0f;
  int32_t storeCleanSearch = 0;  // keys walked per collection run
  int32_t storeCleanDelete = 0;  // keys collected per collection run
  int64_t blockInCloseBytes = 268435456;  // a file this large waits in close
  std::string cacheHome;  // semicolon-separated database folder list
  std::set<std::string> exclWrite = {"prlock", "lck"};

  // A block filled from a record (not yet applied).
  [[nodiscard]] static RuntimeSettings FromOptions(const GlobalOptions& rec);
  // The process-wide block.
  [[nodiscard]] static RuntimeSettings& Instance();

  // Copies this block into the process-wide one and hands the values to the
  // runtime setters (OptionHooks). Returns true.
  bool Apply() const;
  // Replaces the process-wide exclusive-write set.
  static void SetExclWrite(const std::set<std::string>& names);

  // Snapshots of the owned members of the process-wide block.
  [[nodiscard]] static std::string CacheHomeSnapshot();
  [[nodiscard]] static std::set<std::string> ExclWriteSnapshot();
};
