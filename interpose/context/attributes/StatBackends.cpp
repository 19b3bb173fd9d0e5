// The stat back ends: Stat (a path), Fstat (a descriptor, or a directory
// descriptor with a path) and the fstatat and statx bodies over them. They
// build records themselves only for the virtual root, for directories above
// it and for a cloud file open for writing that is not stored yet; every
// other record comes from the file system that owns the path.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "clientfs/FakeHandles.h"
#include "clientfs/InodeNumber.h"
#include "clientfs/LocalClientFile.h"
#include "clientfs/RemoteClientFile.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/attributes/StatRecords.h"
#include "libc/RealFunctions.h"

namespace {

// Marks the inode of a record made up for a file that is not stored yet.
constexpr uint64_t kUnstoredInodeBits = 0x40000004000000ULL;

bool IsActiveFake(AlternateFS& context, const std::shared_ptr<HandleClientFile>& h) {
  if (!h || context.IsCloudRootPath(h->name())) return false;
  auto* poss = dynamic_cast<PossFakingHandleClientFile*>(h.get());
  return poss && poss->isFaking();
}

// The inode number of a routed path: one key for the path stat and the
// descriptor stat, so that equal names in different folders stay apart.
uint64_t PathInode(const std::string& path) { return MakeInodeNumber(std::nullopt, path); }

}  // namespace

// How far the reported size of a cloud symbolic link lies above its stored
// size when readlink puts the bucket (and the virtual root) in front of it.
static int64_t LinkLengthOffset(AlternateFS& context, const std::string& path) {
  GlobalOptions& o = context.Settings();
  SelectClientFSImpl& router = context.Selector();
  Selection s = router.Select(path.c_str(), kUriStrict, o.cloud != 0);
  auto* remote = dynamic_cast<RemoteClientFS*>(s.fs);
  if (!remote || s.fs == router.GetLocalClientFS() || !s.rest) return 0;
  const char* q = s.rest;
  for (int i = remote->BucketComponentCount(s.rest); i > 0 && *q; --i) {
    while (*q && *q != '/') ++q;
    if (*q == '/') ++q;
  }
  int64_t k = q - path.c_str();
  if (!path.empty() && path[0] != '/' && o.cloud) k += int64_t(o.cloudRoot.size());
  return k;
}

// A cloud link reports the length of the text readlink answers, as a kernel
// link does: a relative target comes back as stored, a target inside the
// bucket with the bucket in front. When the text cannot be read, the stored
// size is corrected as if the bucket were put in front.
static off_t CloudLinkSize(AlternateFS& context, const std::string& path, off_t stored) {
  std::string text(32768, '\0');
  const int saved = errno;
  const ssize_t n = context.Readlink(path.c_str(), text.data(), text.size(), false);
  errno = saved;
  if (n >= 0 && size_t(n) < text.size()) return off_t(n);
  return stored + off_t(LinkLengthOffset(context, path));
}

int AlternateFS::Stat(const char* path, struct stat* record, int flags, int* zeroOut,
                      std::string* resolvedOut, ClientFS** fsOut, uint8_t* cacheFlag,
                      bool checkPath) {
  if (!path || !record) {
    errno = EINVAL;
    return -1;
  }
  TranslatedPathHolder tp(TranslatePathNoFdLink(path, 1));
  return StatTranslated(tp.get().path ? tp.get().path : path, record, flags, zeroOut, resolvedOut, fsOut,
                        cacheFlag, checkPath);
}

int AlternateFS::StatClassified(const char* path, const TranslatedPath& classified, int classifyMode,
                                struct stat* record, int flags) {
  // Stat classifies in mode 1. A walk's answer (an owned copy) depends on
  // the mode; the router's and the working directory's do not.
  const bool same = classified.RoutedAtOnce() && (classifyMode == 1 || !(classified.flags & kTpOwned));
  if (!path || !record || !same) return Stat(path, record, flags);
  return StatTranslated(classified.path ? classified.path : path, record, flags, nullptr, nullptr, nullptr,
                        nullptr, true);
}

int AlternateFS::StatTranslated(const char* p, struct stat* record, int flags, int* zeroOut,
                                std::string* resolvedOut, ClientFS** fsOut, uint8_t* cacheFlag,
                                bool checkPath) {
  bool noFollow = flags & 1;
  bool faking = flags & 0x100;
  ClientFS* fs = nullptr;
  int walkFlags = 0;
  std::string resolved =
      SelectClientFSForOp(p, noFollow ? kSelNoFollow : kSelFollow,
                          faking ? int(kUriStrict) : settings_->uriMode,
                          faking ? false : settings_->cloud != 0, &fs, &walkFlags);
  if (IsCloudRootPath(resolved)) {
    FillVirtualRootRecord(resolved, record);
    if (resolvedOut) *resolvedOut = resolved;
    if (fsOut) *fsOut = nullptr;
    return 0;
  }
  if (resolved.empty()) {
    errno = UnresolvedPathErrno();
    return -1;
  }
  if (resolvedOut) *resolvedOut = resolved;
  if (zeroOut) *zeroOut = 0;
  // A path that must name a directory is asked for with a trailing "/".
  std::string work = std::move(resolved);
  if ((walkFlags & kWalkDotted) && work.back() != '/') work += '/';
  if (fsOut) *fsOut = fs;
  return StatWalked(work, fs, record, noFollow, fsOut, cacheFlag, checkPath);
}

int AlternateFS::StatWalked(const std::string& work, ClientFS* fs, struct stat* record, bool noFollow,
                            ClientFS** fsOut, uint8_t* cacheFlag, bool checkPath, const CLOUDURI* location,
                            bool cacheMissed) {
  ClientFS* local = selector_.GetLocalClientFS();

  if (checkPath && fs != local) {
    // Stat's own walk made work: the target is stat'ed without a second
    // walk, and that stat is the answer. Without the stat cache a caller
    // that asks what the back end reported gets it from a stat of its own.
    const bool cached = settings_->attrCacheMs != 0;
    bool found = false;
    int rc = CheckPathPermissions(work, kPermResolveOnly, fs, noFollow, false, nullptr, true,
                                  cached || !cacheFlag ? record : nullptr, &found);
    if (rc != 0) return rc;
    if (found) {
      // As a stat cache hit: what this process's opens say is applied again.
      AdoptOwnOpens(work, record);
      if (cacheFlag) *cacheFlag = 1;
      return 0;
    }
  }
  if (settings_->attrCacheMs != 0 && !cacheMissed) {
    int owner = -1;
    (void)statCache_.Lookup(work, kPermResolveOnly, record, &owner);
    if (owner != -1) {
      record->st_uid = uid_t(owner);
      if (fs != local) AdoptOwnOpens(work, record);
      if (cacheFlag) *cacheFlag = 1;
      return 0;
    }
  }
  if (!cacheFlag || *cacheFlag != 0) {
    if (auto open = FindOpenHandleByPath(work, O_RDONLY, true).handle) {
      return Fstat(open->fd(), nullptr, record, AT_SYMLINK_NOFOLLOW);
    }
  }
  bool backEndFlag = cacheFlag && *cacheFlag;
  bool* backEndOut = cacheFlag ? &backEndFlag : nullptr;
  int rc;
  if (location) {
    // The back end that serves work is given the location fs parsed, when
    // it is fs.
    const Selection s = aggregate_.Select(work.c_str());
    auto* remote = s.fs == fs ? dynamic_cast<RemoteClientFS*>(s.fs) : nullptr;
    rc = remote ? remote->statLocated(s.rest, work, *location, record, !noFollow, backEndOut)
                : s.fs->stat(s.rest, record, !noFollow, backEndOut);
  } else {
    rc = aggregate_.stat(work.c_str(), record, !noFollow, backEndOut);
  }
  if (cacheFlag) *cacheFlag = backEndFlag;
  if (rc == -1) {
    if (fs == local && IsAboveCloudRoot(work)) {
      FillVirtualRootRecord(work, record);
      if (fsOut) *fsOut = nullptr;
      return 0;
    }
    return -1;
  }
  if (fs != local) {
    if (S_ISLNK(record->st_mode)) record->st_size = CloudLinkSize(*this, work, record->st_size);
    if (cloudDevice_ != 0) record->st_dev = cloudDevice_;
    AdoptOwnOpens(work, record);
  }
  return rc;
}

void AlternateFS::AdoptOwnOpens(const std::string& path, struct stat* record) {
  record->st_ino = openPaths_->KeptInode(path, record->st_ino);
  // A file this process writes has the size its writes gave it, which no
  // stored or cached record knows yet.
  if (!openPaths_->AnyOpen()) return;
  std::shared_ptr<HandleClientFile> writer = OpenWriterOf(path);
  const int64_t size = writer ? writer->size() : -1;
  if (size < 0) return;
  record->st_size = size;
  record->st_blocks = BlocksForSize(size);
}

int AlternateFS::Fstat(int fd, const char* path, struct stat* record, int flags) {
  if (!record) return -1;
  bool noFollow = flags & AT_SYMLINK_NOFOLLOW;
  bool emptyPath = flags & AT_EMPTY_PATH;
  bool describesFd = fd != kAtFdCwd && noFollow &&
                     (emptyPath || !path || !*path || std::strcmp(path, ".") == 0);
  if (describesFd) {
    if (fd == -1) return -1;
    std::shared_ptr<HandleClientFile> h = FindHandle(fd);
    if (!h) return -1;
    std::string name = h->name();
    if (!IsCloudRootPath(name)) {
      DirBase db = SplitPathDirBase(name);
      auto* poss = dynamic_cast<PossFakingHandleClientFile*>(h.get());
      int64_t size = h->size();
      if (!(poss && poss->isFaking())) {
        int rc = real_fstat(fd, record);
        if (rc == 0 && !dynamic_cast<LocalClientFile*>(h.get()) && !settings_->copyAllPrograms) {
          record->st_ino = openPaths_->KeptInode(fd, PathInode(name));
          if (size >= 0) record->st_size = size;
          h->adjustStat(record);
        }
        return rc;
      }
      bool unstored = false;
      if (aggregate_.stat(name.c_str(), record, false, nullptr) == -1) {
        // Not stored yet (a new file being written): the parent directory
        // lends owner and times, the handle its size.
        if (aggregate_.stat(db.dir.c_str(), record, false, nullptr) != 0) {
          std::memset(record, 0, sizeof *record);
        }
        record->st_ino = PathInode(name) | kUnstoredInodeBits;
        record->st_mode = S_IFREG;
        record->st_nlink = errno == ENOENT ? 0 : 1;
        int64_t known = size >= 0 ? size : 0;
        record->st_size = known;
        record->st_blksize = 512;
        record->st_blocks = BlocksForSize(known);
        unstored = true;
      }
      // A stored object keeps the back end's inode: fstat must agree with
      // stat of the same name, or tree walks that compare them (fts, rm -rf)
      // stop part-way. Both keep the number the open file first reported;
      // the made-up number of a file not stored yet is not kept, so the one
      // kept is always a stored object's (tar, writing and then setting the
      // attributes of new files, loses them otherwise).
      h->adjustStat(record);
      if (cloudDevice_ != 0) record->st_dev = cloudDevice_;
      if (size >= 0 && (h->openFlags() & (O_WRONLY | O_RDWR)) && record->st_size != size) {
        // The stored object's block count is of its old size.
        record->st_size = size;
        record->st_blocks = BlocksForSize(size);
      }
      if (S_ISLNK(record->st_mode)) record->st_size = CloudLinkSize(*this, name, record->st_size);
      if (!unstored) record->st_ino = openPaths_->KeptInode(fd, record->st_ino);
      return 0;
    }
  }
  std::shared_ptr<HandleClientFile> dir;
  std::string full = ResolveAtPath(fd, path, &dir);
  if (full.empty()) return -1;
  int statFlags = (noFollow || emptyPath || !path) ? 1 : 0;
  if (IsActiveFake(*this, dir)) statFlags |= 0x100;
  return Stat(full.c_str(), record, statFlags);
}
