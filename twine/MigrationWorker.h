// TTFSMigrateToObjectWorker: the migrating process's background scanner.
// It walks the direct-access tree again and again (a pause of up to 10 s
// between scans) and moves every local file that is large, old, plain and
// unused into a new object below the cloud root, leaving its shadow. One
// file at a time, on one thread of the manager's pool; Stop ends the scan
// after the file in hand. Every failure leaves the local file under its
// name and no object behind; a later scan tries again.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class ClientFS;

namespace twine {

class TTFSSynchronizerManager;

class TTFSMigrateToObjectWorker {
 public:
  explicit TTFSMigrateToObjectWorker(TTFSSynchronizerManager* manager);

  void ScanLoop();
  void Stop();
  void ScanDirectory(const std::string& directory);
  // A plain (not a link), unlinked-elsewhere, not executable regular file
  // over the minimum size, not marker-named, untouched for the minimum age.
  [[nodiscard]] bool IsCandidate(const std::string& path, const std::string& name) const;
  // True when the shadow is in place.
  [[nodiscard]] bool MigrateFile(const std::string& path);
  // The object URI for the file at path migrated at second epoch.
  [[nodiscard]] std::string ObjectUriFor(const std::string& path, int64_t epoch) const;

  void setRunning(bool running) { running_.store(running, std::memory_order_release); }

 private:
  [[nodiscard]] bool MakeCloudDirectories(const std::string& uriDirectory);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> running_{false};
  std::string directRoot_;
  std::string cloudRoot_;
  int64_t minSize_;
  int64_t minAge_;
  ClientFS* cloud_;
  TTFSSynchronizerManager* manager_;
};

}  // namespace twine
