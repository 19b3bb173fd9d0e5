// RemoteCopyFileSystem: the copy handler's view (upload/CopyFileSystem.h)
// of a cloud file system: object paths in the file system's own form and
// the client-side copy through its remoteOpen, stat and mkdir. Holds a
// plain pointer to the file system, which must outlive it; as thread-safe
// as the file system.
#pragma once

#include "clientfs/RemoteClientFS.h"
#include "upload/CopyFileSystem.h"

class RemoteCopyFileSystem final : public CopyFileSystem {
 public:
  explicit RemoteCopyFileSystem(RemoteClientFS* fileSystem) : fileSystem_(fileSystem) {}

  // bucket, "/" (unless the prefix brings one), prefix and name.
  [[nodiscard]] std::string ObjectPath(const CLOUDURI& uri) override;
  [[nodiscard]] std::unique_ptr<CopyStream> OpenForCopy(const std::string& path, int flags,
                                                        int openOptions) override;
  [[nodiscard]] bool Exists(const std::string& path) override;
  [[nodiscard]] int MakeDirectory(const std::string& path, mode_t mode) override;

 private:
  RemoteClientFS* fileSystem_;
};
