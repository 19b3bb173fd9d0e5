// A private interposition context for tests: default settings (or the
// caller's), no process-wide registrations, and handles over in-memory
// files standing on placeholder duplicates.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "clientfs/FakeHandles.h"
#include "clientfs/MemoryClientFile.h"
#include "cloud/s3/fs/S3UploadResume.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"

namespace tavo::test {

inline std::unique_ptr<AlternateFS> MakeContext(const GlobalOptions& settings,
                                                bool allowTests = false) {
  AlternateFS::Config config;
  config.settings = &settings;
  config.allowTestFileSystems = allowTests;
  auto context = std::make_unique<AlternateFS>(config);
  // Copies that earlier processes left in the upload folder (another
  // test's) start a background pass that opens the shared store: its
  // descriptors would take private numbers while a test watches them.
  (void)WaitForS3UploadResume(std::chrono::minutes(2));
  return context;
}

inline GlobalOptions DefaultSettings() { return GlobalOptions(DefaultGlobalOptions()); }

inline std::unique_ptr<HandleClientFile> MemoryHandle(const std::string& name,
                                                      const std::string& contents = "",
                                                      int flags = O_RDONLY) {
  return std::make_unique<FakeHandleClientFile>(
      std::make_unique<MemoryClientFile>(name, contents, flags), -1, name, flags);
}

// A handle over an in-memory file, registered under its own descriptor;
// *file (when given) gets the file for observations.
inline std::shared_ptr<HandleClientFile> RegisterMemoryFile(AlternateFS& ctx,
                                                            const std::string& contents, int flags,
                                                            MemoryClientFile** file = nullptr) {
  auto memory = std::make_unique<MemoryClientFile>("s3://b/k", contents, flags);
  if (file) *file = memory.get();
  return ctx.RegisterNewHandle(
      std::make_unique<FakeHandleClientFile>(std::move(memory), -1, "s3://b/k", flags), flags,
      "s3://b/k", true, false);
}

}  // namespace tavo::test
