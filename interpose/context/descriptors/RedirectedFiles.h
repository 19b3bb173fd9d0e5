// RedirectedFiles: the registry of descriptors that a parent exported
// across exec, as the interposition context uses it to adopt them. The
// registry itself belongs to the exec and fork subsystem, which installs
// its implementation with SetRedirectedFiles; until then the stand-in
// NoRedirectedFiles knows no exported descriptor, so nothing is adopted.
// Implementations are thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

struct RedirectedRecord {
  int fd = -1;  // -1: no record
  std::string path;
  int flags = 0;
  mode_t mode = 0;
};

class RedirectedFiles {
 public:
  virtual ~RedirectedFiles() = default;
  [[nodiscard]] virtual bool IsLinkedFd(int fd) = 0;
  // True the first time a descriptor is considered.
  [[nodiscard]] virtual bool MarkFd(int fd) = 0;
  virtual void MarkFdRedirected(int fd) = 0;
  virtual void MarkFdQuiet(int fd) = 0;
  virtual void LinkFd(int fd, int newFd) = 0;
  virtual void UnlinkFd(int fd) = 0;
  [[nodiscard]] virtual RedirectedRecord FindRecordForAdopt(int fd) = 0;
  [[nodiscard]] virtual RedirectedRecord FindRecordForFd(int fd) = 0;
  // The start of fd's duplicate chain before exec, or -1.
  [[nodiscard]] virtual int CollectFdOwners(int fd) = 0;
  virtual void AddAdoptedFd(int fd) = 0;
  virtual void RedirectedFileHasNewOwner(int fd, const std::string& path) = 0;
};

class NoRedirectedFiles : public RedirectedFiles {
 public:
  bool IsLinkedFd(int) override { return false; }
  bool MarkFd(int) override { return false; }
  void MarkFdRedirected(int) override {}
  void MarkFdQuiet(int) override {}
  void LinkFd(int, int) override {}
  void UnlinkFd(int) override {}
  RedirectedRecord FindRecordForAdopt(int) override { return {}; }
  RedirectedRecord FindRecordForFd(int) override { return {}; }
  int CollectFdOwners(int) override { return -1; }
  void AddAdoptedFd(int) override {}
  void RedirectedFileHasNewOwner(int, const std::string&) override {}
};

// The factory the context uses when it is built; null restores the
// stand-in. Install before the context is built.
void SetRedirectedFilesFactory(std::unique_ptr<RedirectedFiles> (*factory)());
[[nodiscard]] std::unique_ptr<RedirectedFiles> MakeRedirectedFiles();
