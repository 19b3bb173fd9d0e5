// LocalClientFS: the ClientFS over the ordinary local file system, each
// operation a thin call of the C library through the real_ stubs (never
// the library's own interposers). The router's catch-all back end has an
// empty prefix; the test back ends embed one whose prefix is the folder
// that emulates a cloud store. Operations marked "prefixed" compose
// prefix + "/" + path; the attribute, symlink, pathconf and truncate calls
// take the path as given (their callers pass composed paths). Stateless
// beyond the prefix; safe on any thread.
#pragma once

#include <string>

#include "clientfs/ClientFS.h"

class LocalClientFS : public ClientFS {
 public:
  // prefix may be null (no prefix).
  explicit LocalClientFS(const char* prefix);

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
  [[nodiscard]] std::string readlink(const char* path, bool* isHardLink) override;
  [[nodiscard]] bool link(const char* existing, const char* newPath) override;
  [[nodiscard]] bool symlink(const char* text, const char* linkPath) override;
  // statfs(2) of the prefix itself; the path argument is ignored.
  [[nodiscard]] int statfs(struct statfs* buffer, const char* path) override;
  [[nodiscard]] bool pathconf(const char* path, uint64_t* maxPathLength,
                              uint64_t* maxNameLength) override;
  [[nodiscard]] bool truncate(const char* path, int64_t length) override;

  [[nodiscard]] const std::string& prefix() const { return prefix_; }
  // prefix + "/" + path ("/" only when the path lacks one); the path
  // unchanged with an empty prefix.
  [[nodiscard]] std::string Prefixed(const char* path) const;

 private:
  std::string prefix_;
};

// fstat(2) of a local descriptor, for the interposition context.
[[nodiscard]] int LocalFstat(int fd, struct stat* st);
