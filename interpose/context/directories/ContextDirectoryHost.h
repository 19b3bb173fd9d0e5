// ContextDirectoryHost: the directory-stream, working-directory and fts
// services of the interposition context, implemented over its router,
// back-end selection, path translation and descriptor tables. Owned by the
// AlternateFS it serves and only valid while it lives; callable from any
// thread, as AlternateFS is.
#pragma once

#include "interpose/context/directories/DirectoryHost.h"
#include "interpose/context/directories/FtsEmulation.h"

class AlternateFS;

class ContextDirectoryHost : public DirectoryHost, public FtsHost {
 public:
  explicit ContextDirectoryHost(AlternateFS& context) : context_(context) {}

  // RoutingHost
  RoutingSettings Settings() override;
  SelectClientFS& Router() override;
  ClientFS& Aggregate() override;
  std::string SelectForOp(const char* path, int mode, int uriMode, bool cloud,
                          ClientFS** fs) override;
  bool IsCloudRootPath(const std::string& path) override;
  bool IsAboveCloudRoot(const std::string& path) override;
  bool RealGetcwd(std::string* out) override;
  bool TranslatesAsCloud(const std::string& path) override;

  // DirectoryHost
  DIR* RealOpendir(const char* path) override;
  DIR* RealFdopendir(int fd) override;
  DIR* RealOpendirAt(int dirfd, const char* path) override;
  struct dirent64* RealReaddir(DIR* dir) override;
  void RealRewinddir(DIR* dir) override;
  long RealTelldir(DIR* dir) override;
  void RealSeekdir(DIR* dir, long location) override;
  int RealDirfd(DIR* dir) override;
  int RealClosedir(DIR* dir) override;
  int MakePlaceholderFd(const std::string& routerPath, const std::string& programPath) override;
  int CloseFd(int fd) override;
  bool CloudFdName(int fd, std::string* name) override;
  void PrefetchListing(const std::string& routerPath, DirEntryList&& entries) override;
  std::string ResolveAtPath(int dirfd, const char* path, bool* faking) override;
  uint64_t NowNs() override;

  // FtsHost
  int Stat(const char* path, struct stat* st, bool follow) override;
  [[nodiscard]] bool CheckReadPermission(const std::string& routerPath) override;
  DIR* OpenDirectory(const char* path) override;
  struct dirent* ReadDirectory(DIR* dir) override;
  void CloseDirectory(DIR* dir) override;

 private:
  AlternateFS& context_;
};
