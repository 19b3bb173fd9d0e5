/*
 * Implements two object-store back ends on top of ordinary local files. An operation maps its
 * inner path with LocalPathOf, may ask AcceptPath whether the mapped form is allowed, and then
 * calls the embedded local back end or the real C library functions. Opened files come back as
 * handles that are wrapped in a test file object together with the open flags. The minimal store
 * inherits this and replaces the operations where it offers less or shows different attributes.
 * Failures are reported through errno, so several methods save and restore it around cleanup
 * calls.
 */
#include "clientfs/TestLocalClientFS.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstring>
#include <string>

#include "clientfs/InodeNumber.h"
#include "clientfs/TestLocalClientFile.h"
#include "clientfs/TestLocalPath.h"
#include "libc/RealFunctions.h"

namespace {

// The inner path of a whole path ("scheme://inner") or of an inner one.
std::string InnerOf(const std::string& path) {
  size_t scheme = path.find("://");
  return scheme == std::string::npos ? path : path.substr(scheme + 3);
}

// Copies all of `in` into `out` by the kernel, or by reading and writing
// where the kernel cannot copy between the two files.
bool CopyDescriptor(int in, int out) {
  for (;;) {
    // Null offsets make the kernel advance both descriptors' own positions. Each round asks for at
    // most 1 GiB and continues where the last one stopped, until 0 marks the end of the source.
    ssize_t n = real_copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    // These errors mean that the kernel cannot do this copy, so the loop below takes over from the
    // current file positions and repeats nothing already copied. Any other error is final.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  char buffer[65536];
  for (ssize_t n; (n = real_read(in, buffer, sizeof buffer)) != 0;) {
    if (n < 0) return false;
    // A write may take fewer bytes than offered, so the rest of the buffer is offered again before
    // the next read overwrites it.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = real_write(out, buffer + done, size_t(n - done));
      if (w <= 0) return false;
      done += w;
    }
  }
  return true;
}

}  // namespace

int TestWrapLocalClientFS::copyFile(const std::string& from, const std::string& to, int64_t) {
  // The mapped path is copied into a string within this statement, because the temporary that
  // InnerOf returns is gone after it.
  std::string source = LocalPathOf(InnerOf(from).c_str());
  std::string target = LocalPathOf(InnerOf(to).c_str());
  int in = real_open(source.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (in < 0) return -1;
  struct stat st;
  int statResult = real_fstat(in, &st);
  if (statResult != 0 || !S_ISREG(st.st_mode)) {
    // Only a failed fstat has set errno; a source that is not a regular file gets EISDIR. The
    // value is kept in a local because real_close may change errno.
    int err = statResult != 0 ? errno : EISDIR;
    real_close(in);
    errno = err;
    return -1;
  }
  // O_TRUNC empties an existing target in place instead of replacing it. The source's permission
  // bits matter only when the target is created, and the umask still applies to them.
  int out = real_open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    real_close(in);
    errno = err;
    return -1;
  }
  bool copied = CopyDescriptor(in, out);
  int err = errno;
  real_close(in);
  // A close error on the target can be the first sign of a failed write, so it fails an otherwise
  // good copy with its own errno. When the copy itself failed, that earlier errno is restored
  // below.
  if (real_close(out) != 0 && copied) return -1;
  errno = err;
  return copied ? 0 : -1;
}

bool TestWrapLocalClientFS::IsRoot(const char* mapped) { return std::strlen(mapped) < 2; }

std::unique_ptr<HandleClientFile> TestWrapLocalClientFS::AsHandle(std::unique_ptr<ClientFile> file) {
  auto* handle = dynamic_cast<HandleClientFile*>(file.get());
  // Returning here destroys the file, since the parameter still owns it. Ownership is released
  // only once the cast has succeeded, so exactly one pointer owns the object at the end.
  if (!handle) return nullptr;
  file.release();
  return std::unique_ptr<HandleClientFile>(handle);
}

bool TestWrapLocalClientFS::AcceptPath(const char* inner, const char* mapped) {
  // This is a virtual call: the base class accepts every path, and a subclass turns refusals on by
  // overriding isSimplifiedPath.
  if (isSimplifiedPath(mapped)) return true;
  real_fprintf(stderr, "Input path is not simplified/normalised: %s\n", inner);
  real_fflush(stderr);
  // Set after the output calls, which may change errno themselves.
  errno = EHOSTUNREACH;
  return false;
}

int TestWrapLocalClientFS::StatRoot(const char* inner, struct stat* st) {
  // The record is cleared first so that no field is left undefined.
  std::memset(st, 0, sizeof *st);
  st->st_dev = DeviceNumber();
  // The root has no inode taken from a local file, so its number is made from a fixed name: "&"
  // for inner paths that begin with that character, ":" for the others.
  st->st_ino = MakeInodeNumber(std::string_view(), inner[0] == '&' ? "&" : ":");
  st->st_mode = S_IFDIR | 0777;
  st->st_nlink = 1;
  st->st_uid = real_getuid();
  st->st_gid = real_getgid();
  st->st_blksize = 65536;
  return 0;
}

bool TestWrapLocalClientFS::setXattr(const char* path, const char* name, const void* value,
                                     size_t size, int flags) {
  return local_.setXattr(LocalPathOf(path), name, value, size, flags);
}
bool TestWrapLocalClientFS::getXattr(const char* path, const char* name, void* buffer,
                                     size_t* size) {
  return local_.getXattr(LocalPathOf(path), name, buffer, size);
}
bool TestWrapLocalClientFS::listXattr(const char* path, std::vector<std::string>* names) {
  return local_.listXattr(LocalPathOf(path), names);
}
bool TestWrapLocalClientFS::removeXattr(const char* path, const char* name) {
  return local_.removeXattr(LocalPathOf(path), name);
}
int TestWrapLocalClientFS::mkdir(const char* path, mode_t mode) {
  return local_.mkdir(LocalPathOf(path), mode);
}
int TestWrapLocalClientFS::rmdir(const char* path) { return local_.rmdir(LocalPathOf(path)); }
int TestWrapLocalClientFS::rename(const char* from, const char* to, bool noReplace) {
  return local_.rename(LocalPathOf(from), LocalPathOf(to), noReplace);
}
bool TestWrapLocalClientFS::setAttr(const char* path, const NFSSetAttrib& attrib) {
  return local_.setAttr(LocalPathOf(path), attrib);
}
bool TestWrapLocalClientFS::truncate(const char* path, int64_t length) {
  return local_.truncate(LocalPathOf(path), length);
}
bool TestWrapLocalClientFS::link(const char* existing, const char* newPath) {
  return local_.link(LocalPathOf(existing), LocalPathOf(newPath));
}
bool TestWrapLocalClientFS::symlink(const char* text, const char* linkPath) {
  // Only the link's own location is mapped; the text is stored exactly as given.
  return local_.symlink(text, LocalPathOf(linkPath));
}
int TestWrapLocalClientFS::statfs(struct statfs* buffer, const char* path) {
  return real_statfs(LocalPathOf(path), buffer);
}
int TestWrapLocalClientFS::remoteRm(const char* path, int) {
  // The C library's remove takes an empty folder too; removing an object
  // never does.
  const char* mapped = LocalPathOf(path);
  // The stat below is only a check. Its errno must not remain after a successful remove, so the
  // caller's value is put back before removing.
  const int saved = errno;
  struct stat st;
  // The stat does not follow links, so a link to a folder is removed as a link and not refused as
  // a folder.
  if (local_.stat(mapped, &st, false, nullptr) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  errno = saved;
  return local_.remove(mapped);
}
int TestWrapLocalClientFS::BucketComponentCount(const char* path) {
  return TestBucketComponentCount(path);
}

int TestWrapLocalClientFS::ListSpecial(const char* path, const char* mapped,
                                       DirEntryList* entries) {
  // The path check comes first, so even the bucket list can be refused by a subclass.
  if (!AcceptPath(path, mapped)) return -1;
  if (!*path || std::strcmp(path, "/") == 0) {
    // The one bucket.
    auto entry = std::make_unique<NFSEntry>();
    entry->fileid = 5678;
    entry->name.push_back('?');  // (GCC 12 warns falsely on assigning a literal here)
    entry->cookie = 1234;
    entries->push_back(std::move(entry));
    return 0;
  }
  return 1;
}

int TestWrapLocalClientFS::readDir(const char* path, DirEntryList* entries, uint8_t) {
  const char* mapped = LocalPathOf(path);
  if (int special = ListSpecial(path, mapped, entries); special != 1) return special;
  // The caller's list may already hold entries; only those appended from this index on are given
  // attributes.
  size_t first = entries->size();
  int result = local_.readDir(mapped, entries, 0);
  if (result == -1) return -1;
  // A listing says which entries are directories and which are symbolic
  // links, as a cloud listing does: readdir's d_type must agree with lstat.
  for (size_t i = first; i < entries->size(); ++i) {
    NFSEntry& entry = *(*entries)[i];
    std::string child = std::string(path) + "/" + entry.name;
    struct stat st;
    // This is the virtual member function, not the C library's, so the child is an inner path and
    // is mapped again. An entry that cannot be stat'ed stays in the list as the local listing gave
    // it.
    if (stat(child.c_str(), &st, false, nullptr) != 0) continue;
    if (S_ISDIR(st.st_mode))
      entry.attributes = std::make_unique<NFSFileAttrib>(NFSFileAttrib::DefaultDirectory());
    else if (S_ISLNK(st.st_mode))
      entry.attributes = std::make_unique<NFSFileAttrib>(NFSFileAttrib::FromStat(st));
  }
  return result;
}

std::unique_ptr<ClientFile> TestWrapLocalClientFS::creat(const char* path, int flags,
                                                         mode_t mode) {
  const char* mapped = LocalPathOf(path);
  if (!AcceptPath(path, mapped)) return nullptr;
  std::unique_ptr<HandleClientFile> inner = AsHandle(local_.creat(mapped, flags, mode));
  if (!inner) return nullptr;
  return std::make_unique<TestWrapLocalClientFile>(std::move(inner), flags);
}

int TestWrapLocalClientFS::stat(const char* path, struct stat* st, bool follow,
                                bool* backEndFlag) {
  if (backEndFlag) *backEndFlag = false;
  const char* mapped = LocalPathOf(path);
  // The root is answered before AcceptPath and without touching the local file system, so it
  // exists whatever the local folder holds.
  if (IsRoot(mapped)) return StatRoot(path, st);
  if (!AcceptPath(path, mapped)) return -1;
  int result = local_.stat(mapped, st, follow, nullptr);
  // Every object reports this file system's device, as StatRoot does, and not the device of the
  // local disk behind it.
  if (result == 0) st->st_dev = DeviceNumber();
  return result;
}

std::string TestWrapLocalClientFS::readlink(const char* path, bool* isHardLink) {
  std::string text = local_.readlink(LocalPathOf(path), isHardLink);
  // The text is examined only when the caller asked for the flag, the local back end has not
  // already set it and the link could be read.
  if (isHardLink && !*isHardLink && !text.empty() && DecodeHardLinkText(text)) *isHardLink = true;
  return text;
}

std::unique_ptr<ClientFile> TestWrapLocalClientFS::remoteOpen(const char* path, int flags,
                                                              mode_t mode, int) {
  const char* mapped = LocalPathOf(path);
  if (IsRoot(mapped)) {
    errno = EISDIR;
    return nullptr;
  }
  if (!AcceptPath(path, mapped)) return nullptr;
  size_t length = std::strlen(path);
  // A request that can only mean a directory never yields a file; this branch just picks the
  // errno. An existing folder gives EISDIR, and O_DIRECTORY on a regular file gives ENOTDIR.
  if ((flags & O_DIRECTORY) || (length > 0 && path[length - 1] == '/')) {
    struct stat st;
    if (local_.stat(mapped, &st, false, nullptr) == 0) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
    } else {
      int access = flags & O_ACCMODE;
      // O_PATH makes the access mode meaningless, so it does not count as writing. A missing path
      // opened for creating or writing gives EISDIR, while a plain read keeps the errno that stat
      // left.
      bool writing = !(flags & O_PATH) && (access == O_WRONLY || access == O_RDWR);
      if ((flags & O_CREAT) || writing) errno = EISDIR;
    }
    return nullptr;
  }
  std::unique_ptr<HandleClientFile> inner = AsHandle(local_.open(mapped, flags, mode));
  if (!inner) return nullptr;
  return std::make_unique<TestWrapLocalClientFile>(std::move(inner), flags);
}

// ---- the minimal object store ----

bool TestMinWrapLocalClientFS::isSimplifiedPath(const char* mapped) {
  return IsSimplifiedLocalPath(mapped);
}

// No extended attributes: the cloud family's defaults.
bool TestMinWrapLocalClientFS::setXattr(const char* path, const char* name, const void* value,
                                        size_t size, int flags) {
  // The qualified call skips the parent class, which would store the attribute on the local file.
  // The three methods below do the same.
  return RemoteClientFS::setXattr(path, name, value, size, flags);
}
bool TestMinWrapLocalClientFS::getXattr(const char* path, const char* name, void* buffer,
                                        size_t* size) {
  return RemoteClientFS::getXattr(path, name, buffer, size);
}
bool TestMinWrapLocalClientFS::listXattr(const char* path, std::vector<std::string>* names) {
  return RemoteClientFS::listXattr(path, names);
}
bool TestMinWrapLocalClientFS::removeXattr(const char* path, const char* name) {
  return RemoteClientFS::removeXattr(path, name);
}
std::unique_ptr<ClientFile> TestMinWrapLocalClientFS::creat(const char*, int, mode_t) {
  errno = EOPNOTSUPP;
  return nullptr;
}
bool TestMinWrapLocalClientFS::setAttr(const char*, const NFSSetAttrib&) {
  errno = EOPNOTSUPP;
  return true;
}
bool TestMinWrapLocalClientFS::link(const char*, const char*) {
  errno = EOPNOTSUPP;
  return false;
}
int TestMinWrapLocalClientFS::statfs(struct statfs*, const char*) {
  errno = EOPNOTSUPP;
  return -1;
}

int TestMinWrapLocalClientFS::readDir(const char* path, DirEntryList* entries, uint8_t) {
  const char* mapped = LocalPathOf(path);
  if (int special = ListSpecial(path, mapped, entries); special != 1) return special;
  // Unlike the parent's readDir, this does not stat the entries to add attributes.
  return local_.readDir(mapped, entries, 0);
}

int TestMinWrapLocalClientFS::stat(const char* path, struct stat* st, bool follow,
                                   bool* backEndFlag) {
  if (backEndFlag) *backEndFlag = false;
  const char* mapped = LocalPathOf(path);
  if (!AcceptPath(path, mapped)) return -1;
  // The parent answers the root from StatRoot, so the inode and permission changes below apply
  // only to real local files and folders.
  if (IsRoot(mapped)) return TestWrapLocalClientFS::stat(path, st, follow, nullptr);
  int result = local_.stat(mapped, st, follow, nullptr);
  if (result == -1) return -1;
  // Keeps bits 0 to 15 and 32 to 47 of the local inode number and puts fixed values in the other
  // two groups of 16 bits. For example, 0x0000000200030004 becomes 0x1234000256780004.
  st->st_ino = (st->st_ino & 0xffff0000ffffULL) | 0x1234000056780000ULL;
  st->st_dev = DeviceNumber();
  if (result == 0) {
    // Shown as an object store shows it to its user: the caller's own
    // read and write bits, for everyone, and the caller as owner.
    uid_t uid = real_getuid();
    gid_t gid = real_getgid();
    mode_t perms = st->st_mode & 0777;
    // Picks the owner, group or other bits that apply to the caller, which must happen before the
    // owner fields are overwritten. Masking with 6 drops the execute bit, and multiplying by 0111
    // repeats the digit three times: a file with mode 0640 shows its owner 0666, and a group
    // member 0444. The file type bits stay.
    mode_t triple = uid == st->st_uid ? perms >> 6 : gid == st->st_gid ? perms >> 3 : perms;
    st->st_mode = (st->st_mode & ~static_cast<mode_t>(0777)) | ((triple & 6) * 0111);
    st->st_uid = uid;
    st->st_gid = gid;
  }
  return result;
}

std::unique_ptr<ClientFile> TestMinWrapLocalClientFS::open(const char* path, int flags, mode_t) {
  const char* mapped = LocalPathOf(path);
  if (!AcceptPath(path, mapped)) return nullptr;
  struct stat st;
  // With O_NOFOLLOW the link itself is examined, so a link to a folder is not reported as a folder
  // here.
  int found = (flags & O_NOFOLLOW) ? real_lstat(mapped, &st) : real_stat(mapped, &st);
  bool pathOnly = flags & (O_DIRECTORY | O_PATH);
  if (found == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return nullptr;
  }
  // O_DIRECTORY and O_PATH never produce a file object. Any failed lookup is reported as ENOENT,
  // whatever its own errno was.
  if (pathOnly) {
    errno = found == 0 ? ENOTDIR : ENOENT;
    return nullptr;
  }
  // A failed lookup without those flags still gets here, since O_CREAT may create the file. The
  // caller's mode is ignored and 0666 is used for a new file.
  std::unique_ptr<HandleClientFile> inner = AsHandle(local_.open(mapped, flags, 0666));
  if (!inner) return nullptr;
  return std::make_unique<TestMinWrapLocalClientFile>(std::move(inner), flags);
}
