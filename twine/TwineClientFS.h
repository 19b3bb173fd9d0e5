// TwineClientFS: the file system of every path of a Twine folder (the
// Twine root and the direct-access tree). Each operation first asks
// whether the path is migrated (its shadow exists): a local file and
// every directory get the plain local operation, a migrated file its
// shadow's (extended attributes, owner, group, times, limits) or the
// manager's and the synchroniser's. The options file reads as a private
// read-only text. Holds no state beyond its two pointers; any thread.
#pragma once

#include <sys/statvfs.h>

#include <memory>
#include <string>
#include <vector>

#include "clientfs/LocalClientFS.h"

namespace twine {

class TTFSSynchronizerManager;

class TwineClientFS : public LocalClientFS {
 public:
  // Neither is owned; cloud serves the Twine cloud root.
  TwineClientFS(TTFSSynchronizerManager* manager, ClientFS* cloud);

  [[nodiscard]] int remove(const char* path) override;
  [[nodiscard]] bool setXattr(const char* path, const char* name, const void* value, size_t size,
                              int flags) override;
  [[nodiscard]] bool getXattr(const char* path, const char* name, void* buffer, size_t* size) override;
  [[nodiscard]] bool listXattr(const char* path, std::vector<std::string>* names) override;
  [[nodiscard]] bool removeXattr(const char* path, const char* name) override;
  // A migrated file's name is taken: EEXIST.
  [[nodiscard]] int mkdir(const char* path, mode_t mode) override;
  [[nodiscard]] int rename(const char* from, const char* to, bool noReplace) override;
  [[nodiscard]] std::unique_ptr<ClientFile> open(const char* path, int flags, mode_t mode) override;
  // A migrated file is listed under its own name in place of its shadow;
  // temporaries, leftovers and the options file stay hidden.
  [[nodiscard]] int readDir(const char* path, DirEntryList* entries, uint8_t flag) override;
  [[nodiscard]] int stat(const char* path, struct stat* st, bool follow, bool* backEndFlag) override;
  [[nodiscard]] bool fileType(const char* path, bool fileFlag) override;
  [[nodiscard]] bool setAttr(const char* path, const NFSSetAttrib& attrib) override;
  [[nodiscard]] bool link(const char* existing, const char* newPath) override;
  [[nodiscard]] int statfs(struct statfs* buffer, const char* path) override;
  [[nodiscard]] bool pathconf(const char* path, uint64_t* maxPathLength, uint64_t* maxNameLength) override;
  [[nodiscard]] bool truncate(const char* path, int64_t length) override;

  TTFSSynchronizerManager* manager() const { return manager_; }

 private:
  // The shadow's path for a migrated file, else the path itself.
  [[nodiscard]] std::string FormPath(const char* path) const;
  [[nodiscard]] bool Usable(const char* path) const;

  TTFSSynchronizerManager* manager_;
  ClientFS* cloud_;
};

// statvfs of a path the router gives to fs: the manager's answer; EINVAL
// without a manager.
[[nodiscard]] int TwineStatvfs(TwineClientFS* fs, struct statvfs* buffer, const char* path);

}  // namespace twine
