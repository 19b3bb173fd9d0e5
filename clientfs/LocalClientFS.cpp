/*
 * Carries out file operations on local paths through the real_ stubs and turns their results into
 * an int, a bool, a string or an object that is null on failure. Most calls first go through
 * Prefixed; the extended attribute calls, symlink, pathconf and truncate hand their path on
 * untouched, so a caller of those composes it first, as setAttr does for truncate. stat is the
 * base of statNew and fileType, which both look at a link itself, and creat is open with adjusted
 * flags and mode. The object that open returns owns the descriptor from then on.
 */
#include "clientfs/LocalClientFS.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <new>

#include "clientfs/LocalClientFile.h"
#include "libc/RealFunctions.h"

namespace {

bool Empty(const char* path) { return !path || !*path; }

// A path too long for the kernel is not this caller's fault to see: the
// errno from before the call is put back (the result stays -1).
int KeepErrnoOnNameTooLong(int result, int saved) {
  if (result == -1 && errno == ENAMETOOLONG) errno = saved;
  return result;
}

}  // namespace

LocalClientFS::LocalClientFS(const char* prefix) : prefix_(prefix ? prefix : "") {}

// With prefix /tmp/emu both "a" and "/a" become /tmp/emu/a, and an empty path becomes /tmp/emu/.
// With no prefix a relative path stays relative to the working directory. The first byte of path
// is read here, so path must not be null.
std::string LocalClientFS::Prefixed(const char* path) const {
  std::string out = prefix_;
  if (!prefix_.empty() && path[0] != '/') out += '/';
  out += path;
  return out;
}

int LocalClientFS::remove(const char* path) {
  // Taken before the call, since a failing call overwrites errno and the old value could not be
  // put back.
  int saved = errno;
  return KeepErrnoOnNameTooLong(real_remove(Prefixed(path).c_str()), saved);
}

int LocalClientFS::rmdir(const char* path) {
  int saved = errno;
  return KeepErrnoOnNameTooLong(real_rmdir(Prefixed(path).c_str()), saved);
}

int LocalClientFS::mkdir(const char* path, mode_t mode) {
  // Unlike remove and rmdir, a name that is too long stays visible here as ENAMETOOLONG.
  return real_mkdir(Prefixed(path).c_str(), mode);
}

bool LocalClientFS::setXattr(const char* path, const char* name, const void* value, size_t size,
                             int flags) {
  return real_lsetxattr(path, name, value, size, flags) >= 0;
}

bool LocalClientFS::getXattr(const char* path, const char* name, void* buffer, size_t* size) {
  ssize_t r = real_lgetxattr(path, name, buffer, *size);
  if (r >= 0) {
    *size = static_cast<size_t>(r);
    return true;
  }
  // The buffer was too small: ask again without a buffer to learn the length, so the caller can
  // retry with enough room. A size of 0 is itself such a question and needs no second one.
  if (errno == ERANGE && *size != 0) {
    ssize_t needed = real_lgetxattr(path, name, nullptr, 0);
    if (needed >= 0) *size = static_cast<size_t>(needed);
    // The second call may have changed errno; the caller must still see why the first one failed.
    errno = ERANGE;
  }
  return false;
}

bool LocalClientFS::listXattr(const char* path, std::vector<std::string>* names) {
  // The first call only measures the list and the second fetches it. The old contents of names are
  // dropped once the measuring has succeeded, so a failure there leaves them alone.
  ssize_t size = real_llistxattr(path, nullptr, 0);
  if (size < 0) return false;
  names->clear();
  if (size == 0) return true;
  std::string buffer(static_cast<size_t>(size), '\0');
  ssize_t got = real_llistxattr(path, buffer.data(), buffer.size());
  // A list that changed size in between reads as empty, not as a failure.
  if (got <= 0) return true;
  const char* at = buffer.data();
  const char* end = at + got;
  // The names lie one after another, each with its own NUL: "user.a" and "user.b" fill 14 bytes,
  // and at moves from 0 to 7 to 14, where the loop ends. strnlen keeps the scan inside the bytes
  // received even if the last NUL is absent.
  while (at < end) {
    size_t n = strnlen(at, static_cast<size_t>(end - at));
    if (n) names->emplace_back(at, n);
    at += n + 1;
  }
  return true;
}

bool LocalClientFS::removeXattr(const char* path, const char* name) {
  if (Empty(path)) return false;
  return real_lremovexattr(path, name) != -1;
}

int LocalClientFS::rename(const char* from, const char* to, bool noReplace) {
  // Without this check an empty path would turn into the prefix folder itself, and that folder
  // would be renamed.
  if (Empty(from) || Empty(to)) return -1;
  std::string source = Prefixed(from), target = Prefixed(to);
  // The kernel tests for an existing target and renames in one step, failing with EEXIST; a
  // separate test beforehand would leave a gap in which the target could appear.
  if (noReplace)
    return real_renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  return real_rename(source.c_str(), target.c_str());
}

std::unique_ptr<ClientFile> LocalClientFS::open(const char* path, int flags, mode_t mode) {
  std::string full = Prefixed(path);
  int fd = real_open(full.c_str(), flags, mode);
  if (fd < 0) return nullptr;
  // The descriptor must not outlive a file object that could not be made.
  auto* file = new (std::nothrow) LocalClientFile(fd, full.c_str(), flags);
  if (!file) {
    real_close(fd);
    // Set after the close, which could otherwise overwrite it.
    errno = ENOMEM;
  }
  return std::unique_ptr<ClientFile>(file);
}

std::unique_ptr<ClientFile> LocalClientFS::creat(const char* path, int flags, mode_t mode) {
  return open(path, CreatFlags(flags), CreatMode(mode));
}

// Entries are appended, so what the list already holds stays. The names come as the kernel lists
// them, "." and ".." included.
int LocalClientFS::readDir(const char* path, DirEntryList* entries, uint8_t) {
  DIR* dir = real_opendir(Prefixed(path).c_str());
  if (!dir) return -1;
  while (struct dirent* d = real_readdir(dir)) {
    auto entry = std::make_unique<NFSEntry>();
    entry->fileid = d->d_ino;
    entry->name = d->d_name;
    entry->cookie = static_cast<uint64_t>(d->d_off);
    // Only entries the kernel marks as directories get attributes, and those are defaults, not the
    // result of a stat. A file system that reports no type leaves attributes null even for a
    // directory.
    if (d->d_type == DT_DIR)
      entry->attributes = std::make_unique<NFSFileAttrib>(NFSFileAttrib::DefaultDirectory());
    entries->push_back(std::move(entry));
  }
  return real_closedir(dir);
}

int LocalClientFS::stat(const char* path, struct stat* st, bool follow, bool* backEndFlag) {
  if (backEndFlag) *backEndFlag = false;
  std::string full = Prefixed(path);
  return follow ? real_stat(full.c_str(), st) : real_lstat(full.c_str(), st);
}

std::unique_ptr<NFSFileAttrib> LocalClientFS::statNew(const char* path) {
  struct stat st;
  if (stat(path, &st, false, nullptr) != 0) return nullptr;
  return std::make_unique<NFSFileAttrib>(NFSFileAttrib::FromStat(st));
}

bool LocalClientFS::fileType(const char* path, bool fileFlag) {
  struct stat st;
  // A path that cannot be examined gives false for either value of fileFlag, so false does not
  // prove the other type. The link itself is examined: a link to a directory counts as a file.
  if (stat(path, &st, false, nullptr) != 0) return false;
  return fileFlag ? !S_ISDIR(st.st_mode) : S_ISDIR(st.st_mode);
}

// A field of -1 means leave it alone. The steps run one by one and stop at the first failure,
// without undoing those already done.
bool LocalClientFS::setAttr(const char* path, const NFSSetAttrib& attrib) {
  if (Empty(path)) return false;
  std::string full = Prefixed(path);
  if (full.empty()) return false;
  const char* p = full.c_str();
  // Owner first: chown clears set-uid and set-gid, and so does truncating,
  // so the mode goes on after both.
  if (attrib.uid != -1 || attrib.gid != -1) {
    // When just one of the two ids is given, the other goes through as -1, which lchown takes as
    // no change.
    if (real_lchown(p, static_cast<uid_t>(attrib.uid), static_cast<gid_t>(attrib.gid)) != 0)
      return false;
  }
  // The member truncate adds no prefix, so it gets the composed path; the path argument would miss
  // the prefix.
  if (attrib.size != -1 && !truncate(p, attrib.size)) return false;
  // The mask drops the file type bits, so a whole st_mode can be passed in: 0100644 is applied as
  // 0644.
  if (attrib.mode != -1) {
    // Not through a final symbolic link: the link's own mode is what the
    // caller named (the C library answers EOPNOTSUPP for a link).
    if (real_fchmodat(AT_FDCWD, p, static_cast<mode_t>(attrib.mode) & 07777,
                      AT_SYMLINK_NOFOLLOW) != 0)
      return false;
  }
  if (attrib.atimeSeconds != -1 || attrib.mtimeSeconds != -1) {
    // A time given as -1 stays as it is (UTIME_OMIT), never the epoch.
    struct timespec times[2];
    times[0].tv_sec = attrib.atimeSeconds == -1 ? 0 : attrib.atimeSeconds;
    times[0].tv_nsec = attrib.atimeSeconds == -1 ? UTIME_OMIT : attrib.atimeNanoseconds;
    times[1].tv_sec = attrib.mtimeSeconds == -1 ? 0 : attrib.mtimeSeconds;
    times[1].tv_nsec = attrib.mtimeSeconds == -1 ? UTIME_OMIT : attrib.mtimeNanoseconds;
    if (real_utimensat(AT_FDCWD, p, times, AT_SYMLINK_NOFOLLOW) != 0) {
      // utime cannot leave one time alone, so it is a fallback only when
      // both are given.
      if (attrib.atimeSeconds == -1 || attrib.mtimeSeconds == -1) return false;
      // This structure holds whole seconds, so the nanoseconds are lost on this way.
      struct utimbuf buf = {static_cast<time_t>(attrib.atimeSeconds),
                            static_cast<time_t>(attrib.mtimeSeconds)};
      if (real_utime(p, &buf) != 0) return false;
    }
  }
  return true;
}

std::string LocalClientFS::readlink(const char* path, bool* isHardLink) {
  if (isHardLink) *isHardLink = false;
  char buffer[1024];
  // One byte of the buffer is held back for the terminator, which readlink does not write.
  ssize_t n = real_readlink(Prefixed(path).c_str(), buffer, 1023);
  if (n < 0) return std::string();
  buffer[n] = '\0';
  std::string text(buffer);  // cut at the first NUL
  // Strip the prefix only as whole components: with prefix /tmp/emu the
  // text /tmp/emu/a/b becomes /a/b, /tmp/emu becomes /, and /tmp/emulator
  // stays as it is.
  std::string base = prefix_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A prefix of "/" has been reduced to an empty base by now and strips nothing, so absolute link
  // texts keep their leading "/".
  if (!base.empty() && text.compare(0, base.size(), base) == 0 &&
      (text.size() == base.size() || text[base.size()] == '/')) {
    text.erase(0, base.size());
    if (text.empty()) text = "/";
  }
  return text;
}

bool LocalClientFS::link(const char* existing, const char* newPath) {
  if (Empty(existing) || Empty(newPath)) return false;
  return real_link(Prefixed(existing).c_str(), Prefixed(newPath).c_str()) != -1;
}

bool LocalClientFS::symlink(const char* text, const char* linkPath) {
  // The text is stored word for word, and linkPath must already carry the prefix.
  return real_symlink(text, linkPath) != -1;
}

int LocalClientFS::statfs(struct statfs* buffer, const char*) {
  return real_statfs(prefix_.c_str(), buffer);
}

bool LocalClientFS::pathconf(const char* path, uint64_t* maxPathLength, uint64_t* maxNameLength) {
  if (Empty(path)) return false;
  int saved = errno;
  // pathconf answers -1 both for an error and for "no limit"; only errno tells them apart, so it
  // has to start at 0. No limit therefore counts as success and arrives as the largest uint64_t.
  errno = 0;
  *maxPathLength = static_cast<uint64_t>(real_pathconf(path, _PC_PATH_MAX));
  *maxNameLength = static_cast<uint64_t>(real_pathconf(path, _PC_NAME_MAX));
  if (errno != 0) return false;
  errno = saved;
  return true;
}

bool LocalClientFS::truncate(const char* path, int64_t length) {
  if (Empty(path)) return false;
  return real_truncate64(path, length) == 0;
}

int LocalFstat(int fd, struct stat* st) { return real_fstat(fd, st); }
