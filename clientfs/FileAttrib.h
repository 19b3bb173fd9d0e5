// Attribute and directory-entry records: the plain values that travel
// between the back ends and their callers. NFSSetAttrib is the argument of
// ClientFS::setAttr, NFSFileAttrib the snapshot that ClientFS::statNew
// returns, NFSEntry one entry that ClientFS::readDir appends to a
// DirEntryList. The caller owns what it receives; an entry owns its
// attributes. No locks, no C library calls; safe on any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What setAttr should change. -1 in mode, uid, gid, size or a seconds field
// leaves that attribute alone; a record made by the default constructor
// changes nothing.
struct NFSSetAttrib {
  int32_t mode = -1;  // permission bits in the low 12 bits
  int32_t uid = -1;
  int32_t gid = -1;
  int64_t size = -1;
  int64_t atimeSeconds = -1;
  uint32_t atimeNanoseconds = 0;
  int64_t mtimeSeconds = -1;
  uint32_t mtimeNanoseconds = 0;
  // The inode number the name is to keep (a moved folder's from before the
  // move), where the back end keeps one with its attributes; 0 leaves it.
  uint64_t inode = 0;
};

struct NFSTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

// NFS version 3 file types.
enum NFSFileType : uint32_t {
  NFS_NONE = 0,  // FIFO, socket, anything else
  NFS_REG = 1,
  NFS_DIR = 2,
  NFS_BLK = 3,
  NFS_CHR = 4,
  NFS_LNK = 5,
};

// An attribute snapshot laid out after the NFS file-attribute record.
struct NFSFileAttrib {
  uint32_t type = NFS_NONE;
  uint32_t mode = 0;  // S_IFMT bits (for the five NFS types) plus permissions
  uint32_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  uint64_t used = 0;
  uint32_t blocksize = 0;
  uint32_t rdev[2] = {0, 0};
  uint32_t device = 0;
  uint32_t blocks = 0;
  uint64_t fsid = 0;
  uint64_t fileid = 0;
  NFSTime atime;
  NFSTime mtime;
  NFSTime ctime;

  // From a stat record: type from S_IFMT; mode keeps the type bits, the
  // permission bits and set-uid/set-gid, but not the sticky bit; used is the
  // size (not the allocated blocks).
  [[nodiscard]] static NFSFileAttrib FromStat(const struct stat& st);

  // The attributes the listing back ends attach to an entry known only to
  // be a directory: type 2, mode 0xdf4, nlink 32767, size 1 TiB, fsid
  // 0x20100701, everything else 0.
  [[nodiscard]] static NFSFileAttrib DefaultDirectory();
};

// One directory entry; attributes are present when the listing knew them.
struct NFSEntry {
  uint64_t fileid = 0;
  std::string name;  // the entry's own name, no path
  uint64_t cookie = 0;  // position of the entry in its listing
  std::unique_ptr<NFSFileAttrib> attributes;
};

// The list readDir appends to, in listing order. Destroying or clearing it
// frees every entry.
class DirEntryList : public std::vector<std::unique_ptr<NFSEntry>> {
 public:
  static void Clear(DirEntryList& list) { list.clear(); }
};
