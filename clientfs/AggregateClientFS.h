// AggregateClientFS: the ClientFS over the whole name space. It takes whole
// paths (in the form the path walk produces), asks the router which back
// end serves each (match level 1, no root paths) and forwards the operation
// with the inner path. Two-path operations run only when both paths land in
// the same back end: rename and link fail with EXDEV otherwise,
// pathPairQuery and copyFile with EOPNOTSUPP. A symbolic link made in a
// cloud back end stores its target relative to its bucket when it can, and
// with a leading "//" (from the top of the name space) otherwise.
// Holds no state beyond the router pointer; neither the router nor the back
// ends are owned. Thread-safe as the back ends are.
#pragma once

#include "clientfs/ClientFS.h"
#include "clientfs/SelectClientFS.h"

class AggregateClientFS : public ClientFS {
 public:
  explicit AggregateClientFS(SelectClientFS* router) : router_(router) {}

  [[nodiscard]] int remove(const char* path) override;
  [[nodiscard]] bool setXattr(const char* path, const char* name, const void* value, size_t size,
                              int flags) override;
  [[nodiscard]] bool getXattr(const char* path, const char* name, void* buffer,
                              size_t* size) override;
  [[nodiscard]] bool listXattr(const char* path, std::vector<std::string>* names) override;
  [[nodiscard]] bool removeXattr(const char* path, const char* name) override;
  [[nodiscard]] int mkdir(const char* path, mode_t mode) override;
  [[nodiscard]] int rmdir(const char* path) override;
  [[nodiscard]] int rename(const char* from, const char* to, bool noReplace) override;
  [[nodiscard]] std::unique_ptr<ClientFile> open(const char* path, int flags,
                                                 mode_t mode) override;
  [[nodiscard]] int readDir(const char* path, DirEntryList* entries, uint8_t flag) override;
  [[nodiscard]] std::unique_ptr<ClientFile> creat(const char* path, int flags,
                                                  mode_t mode) override;
  [[nodiscard]] std::unique_ptr<NFSFileAttrib> statNew(const char* path) override;
  [[nodiscard]] int stat(const char* path, struct stat* st, bool follow,
                         bool* backEndFlag) override;
  [[nodiscard]] bool fileType(const char* path, bool fileFlag) override;
  [[nodiscard]] bool setAttr(const char* path, const NFSSetAttrib& attrib) override;
  // A back end's root (such as a bare "s3://") is no link: EINVAL.
  [[nodiscard]] std::string readlink(const char* path, bool* isHardLink) override;
  [[nodiscard]] bool link(const char* existing, const char* newPath) override;
  [[nodiscard]] int pathPairQuery(const char* path1, const char* path2, bool flag) override;
  // Forwards the whole paths, not the inner ones.
  [[nodiscard]] int copyFile(const std::string& from, const std::string& to,
                             int64_t length) override;
  [[nodiscard]] ClientFS* sameFileSystem(const std::string& path1,
                                         const std::string& path2) override;
  [[nodiscard]] bool symlink(const char* text, const char* linkPath) override;
  // No path: EOPNOTSUPP.
  [[nodiscard]] int statfs(struct statfs* buffer, const char* path) override;
  [[nodiscard]] bool pathconf(const char* path, uint64_t* maxPathLength,
                              uint64_t* maxNameLength) override;
  [[nodiscard]] bool truncate(const char* path, int64_t length) override;
  // Not forwarded.
  int pathLock(const std::string& path, bool lock) override { return 0; }

  [[nodiscard]] Selection Select(const char* path);
  void ForkPrepare() { router_->ForkPrepare(); }
  void ForkChild() { router_->ForkChild(); }
  void ForkParent() { router_->ForkParent(); }
  void ShutdownAll(bool destroy) { router_->ShutdownAll(destroy); }
  void AttachAll() { router_->AttachAll(); }

  // The text symlink stores for `text` when the link is `linkPath`.
  [[nodiscard]] std::string StoredLinkText(const char* text, const char* linkPath);

 private:
  SelectClientFS* router_;
};
