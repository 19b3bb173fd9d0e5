// ClientFS: the file-system interface behind every path the interposition
// context serves. Each back end (local, cloud, test, Twine, the aggregate
// that forwards to the back end the router picks) implements it. Paths are
// inner paths: an ordinary path for the local back end, "bucket/key" for a
// cloud back end. Results follow the C library call each operation stands
// for: int operations answer 0 or -1 with errno, bool operations true or
// false with errno, pointer results a value or null with errno; an
// unsupported operation sets EOPNOTSUPP. Nothing throws for ordinary
// file-system errors. Returned files, attribute snapshots and entries
// belong to the caller. Implementations must be callable from any thread
// and reach the C library only through the real_ stubs.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clientfs/ClientFile.h"
#include "clientfs/FileAttrib.h"

class ClientFS {
 public:
  ClientFS() = default;
  ClientFS(const ClientFS&) = delete;
  ClientFS& operator=(const ClientFS&) = delete;
  virtual ~ClientFS() = default;

  // remove(3): a file or an empty directory.
  [[nodiscard]] virtual int remove(const char* path) = 0;

  // Extended attributes. flags: XATTR_CREATE / XATTR_REPLACE. getXattr
  // stores the value length in *size; when the buffer is too small errno is
  // ERANGE and, where the back end can tell, *size holds the needed length.
  // listXattr clears `names` and fills it with one entry per attribute.
  [[nodiscard]] virtual bool setXattr(const char* path, const char* name, const void* value,
                                      size_t size, int flags) = 0;
  [[nodiscard]] virtual bool getXattr(const char* path, const char* name, void* buffer,
                                      size_t* size) = 0;
  [[nodiscard]] virtual bool listXattr(const char* path, std::vector<std::string>* names) = 0;
  [[nodiscard]] virtual bool removeXattr(const char* path, const char* name) = 0;

  [[nodiscard]] virtual int mkdir(const char* path, mode_t mode) = 0;
  [[nodiscard]] virtual int rmdir(const char* path) = 0;
  // noReplace: the program asked renameat2 not to replace an existing
  // target; the rename then fails with EEXIST when the target exists.
  [[nodiscard]] virtual int rename(const char* from, const char* to, bool noReplace) = 0;

  // A new open file, or null.
  [[nodiscard]] virtual std::unique_ptr<ClientFile> open(const char* path, int flags,
                                                         mode_t mode) = 0;
  // Appends the entries of a directory in the back end's listing order.
  // `flag` comes from the directory-open call and is passed through to the
  // cloud back ends.
  [[nodiscard]] virtual int readDir(const char* path, DirEntryList* entries, uint8_t flag) = 0;
  // Exclusive create: open with CreatFlags(flags) and CreatMode(mode).
  [[nodiscard]] virtual std::unique_ptr<ClientFile> creat(const char* path, int flags,
                                                          mode_t mode) = 0;
  // stat without following a final link, as a new snapshot, or null.
  [[nodiscard]] virtual std::unique_ptr<NFSFileAttrib> statNew(const char* path) = 0;
  // follow: follow a final symbolic link. *backEndFlag (when given)
  // receives a back-end-specific state bit (false from the local back end).
  [[nodiscard]] virtual int stat(const char* path, struct stat* st, bool follow,
                                 bool* backEndFlag) = 0;
  // Without following a final link: fileFlag false asks "is a directory",
  // true asks "is a non-directory". False when the path cannot be stat'ed.
  [[nodiscard]] virtual bool fileType(const char* path, bool fileFlag) = 0;
  [[nodiscard]] virtual bool setAttr(const char* path, const NFSSetAttrib& attrib) = 0;
  // The link text, or "" with errno. *isHardLink (when given) is set by the
  // back ends that emulate hard links.
  [[nodiscard]] virtual std::string readlink(const char* path, bool* isHardLink) = 0;
  [[nodiscard]] virtual bool link(const char* existing, const char* newPath) = 0;
  // 0 in every back end.
  [[nodiscard]] virtual int pathPairQuery(const char* path1, const char* path2, bool flag) {
    return 0;
  }
  // A server-side copy where the back end has one; callers pass -2 as
  // `length` for the whole object. Default EOPNOTSUPP.
  [[nodiscard]] virtual int copyFile(const std::string& from, const std::string& to,
                                     int64_t length);
  // The back end that serves both paths, or null (only the aggregate
  // answers).
  [[nodiscard]] virtual ClientFS* sameFileSystem(const std::string& path1,
                                                 const std::string& path2) {
    return nullptr;
  }
  [[nodiscard]] virtual bool symlink(const char* text, const char* linkPath) = 0;
  // Note the order: buffer first.
  [[nodiscard]] virtual int statfs(struct statfs* buffer, const char* path) = 0;
  [[nodiscard]] virtual bool pathconf(const char* path, uint64_t* maxPathLength,
                                      uint64_t* maxNameLength) = 0;
  [[nodiscard]] virtual bool truncate(const char* path, int64_t length) = 0;
  // lock true takes, false releases the path's lock; 0 on success.
  virtual int pathLock(const std::string& path, bool lock) { return 0; }

  // creat's adjustments: read-write, O_CREAT|O_EXCL|O_TRUNC added to the
  // caller's other flags; owner read and write added to the mode.
  static int CreatFlags(int flags) {
    return (flags & ~(O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC)) | O_RDWR | O_CREAT | O_EXCL |
           O_TRUNC;
  }
  static mode_t CreatMode(mode_t mode) { return mode | 0600; }
};
