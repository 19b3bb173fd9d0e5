// passfs: a FUSE pass-through of "/" that the tracer of static programs
// mounts for them. Its command line is [passfs, "-s", "-o",
// "fsname=zimraholdfs", M]: it mounts at M, forks its server into the
// background and ends its foreground process once the mount is live.
// It runs with the preload library, so every call it makes for a path
// reaches cloud paths as any intercepted program's would; a traced
// program's path P becomes M + P. Only libfuse3 and the C library are
// used here: the preload does the rest.
//
// M and everything below it is answered here as one empty folder, never
// by a system call: a lookup there would come back into this server,
// which (single-threaded) would wait on itself for ever.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

namespace {

std::string gMount;   // canonical mount folder, without a final "/"
struct stat gMountAttr;  // what M and its inside answer (taken before mounting)
int gErrorFd = -1;    // ZIMRALINK_ERROR_HANDLE: the starter's terminal

enum class Place { Outside, Mount, Inside };

Place PlaceOf(const char* path) {
  const size_t n = gMount.size();
  if (strncmp(path, gMount.c_str(), n) != 0) return Place::Outside;
  if (path[n] == '\0') return Place::Mount;
  return path[n] == '/' ? Place::Inside : Place::Outside;
}

// Refuses a call on M or below: M itself is an empty, read-only folder.
#define GUARD_SELF(path, answer)                   \
  do {                                             \
    if (PlaceOf(path) != Place::Outside) return answer; \
  } while (0)

int Errno(int result) { return result < 0 ? -errno : result; }

// Whether the program asking may remove or rename through the mount. Its
// users are traced programs, whose paths their tracer rewrote into it;
// anything else that walks into the mount folder (a recursive rm of the
// temporary folder holding it, a cleaner of /tmp) would otherwise remove
// the real files of "/" behind it. The kernel's own requests (pid 0) pass.
bool MayChangeNames() {
  const fuse_context* context = fuse_get_context();
  if (!context || context->pid <= 0) return true;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(context->pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char status[2048];
  ssize_t n = read(fd, status, sizeof status - 1);
  close(fd);
  if (n <= 0) return false;
  status[n] = '\0';
  const char* tracer = strstr(status, "\nTracerPid:");
  return tracer && atoi(tracer + strlen("\nTracerPid:")) > 0;
}

int DoGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  switch (PlaceOf(path)) {
    case Place::Mount:
      *st = gMountAttr;
      return 0;
    case Place::Inside:
      return -ENOENT;
    case Place::Outside:
      break;
  }
  if (fi) return Errno(fstat(static_cast<int>(fi->fh), st));
  return Errno(lstat(path, st));
}

int DoAccess(const char* path, int mask) {
  switch (PlaceOf(path)) {
    case Place::Mount:
      return (mask & W_OK) ? -EACCES : 0;
    case Place::Inside:
      return -ENOENT;
    case Place::Outside:
      break;
  }
  return Errno(access(path, mask));
}

int DoReadlink(const char* path, char* buffer, size_t size) {
  GUARD_SELF(path, -EINVAL);
  if (size == 0) return -EINVAL;
  ssize_t n = readlink(path, buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

int DoOpendir(const char* path, fuse_file_info* fi) {
  switch (PlaceOf(path)) {
    case Place::Mount:
      fi->fh = 0;  // the empty folder: no stream
      return 0;
    case Place::Inside:
      return -ENOENT;
    case Place::Outside:
      break;
  }
  DIR* dir = opendir(path);
  if (!dir) return -errno;
  fi->fh = reinterpret_cast<uint64_t>(dir);
  return 0;
}

int DoReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
              fuse_file_info* fi, fuse_readdir_flags) {
  DIR* dir = reinterpret_cast<DIR*>(fi->fh);
  if (!dir) {
    (void)fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    (void)fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
  }
  // Offsets are the stream's own positions, so a listing the kernel takes
  // in pieces goes on where it stopped.
  if (offset != 0) seekdir(dir, offset);
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &st, telldir(dir), static_cast<fuse_fill_dir_flags>(0)) != 0)
      return 0;
    errno = 0;
  }
  return errno ? -errno : 0;
}

int DoReleasedir(const char*, fuse_file_info* fi) {
  if (DIR* dir = reinterpret_cast<DIR*>(fi->fh)) closedir(dir);
  return 0;
}

int DoMknod(const char* path, mode_t mode, dev_t rdev) {
  GUARD_SELF(path, -EACCES);
  if (S_ISFIFO(mode)) return Errno(mkfifo(path, mode));
  return Errno(mknod(path, mode, rdev));
}

int DoMkdir(const char* path, mode_t mode) {
  GUARD_SELF(path, -EACCES);
  return Errno(mkdir(path, mode));
}

int DoUnlink(const char* path) {
  GUARD_SELF(path, -EACCES);
  if (!MayChangeNames()) return -EACCES;
  return Errno(unlink(path));
}

int DoRmdir(const char* path) {
  GUARD_SELF(path, -EACCES);
  if (!MayChangeNames()) return -EACCES;
  return Errno(rmdir(path));
}

int DoSymlink(const char* target, const char* path) {
  GUARD_SELF(path, -EACCES);
  return Errno(symlink(target, path));
}

int DoRename(const char* from, const char* to, unsigned int flags) {
  GUARD_SELF(from, -EACCES);
  GUARD_SELF(to, -EACCES);
  if (!MayChangeNames()) return -EACCES;
  if (flags == 0) return Errno(rename(from, to));
  return Errno(renameat2(AT_FDCWD, from, AT_FDCWD, to, flags));
}

int DoLink(const char* from, const char* to) {
  GUARD_SELF(from, -EACCES);
  GUARD_SELF(to, -EACCES);
  return Errno(link(from, to));
}

int DoChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  GUARD_SELF(path, -EPERM);
  if (fi) return Errno(fchmod(static_cast<int>(fi->fh), mode));
  return Errno(chmod(path, mode));
}

int DoChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  GUARD_SELF(path, -EPERM);
  if (fi) return Errno(fchown(static_cast<int>(fi->fh), uid, gid));
  return Errno(lchown(path, uid, gid));
}

int DoTruncate(const char* path, off_t size, fuse_file_info* fi) {
  GUARD_SELF(path, -EISDIR);
  if (fi) return Errno(ftruncate(static_cast<int>(fi->fh), size));
  return Errno(truncate(path, size));
}

int DoUtimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  GUARD_SELF(path, -EPERM);
  if (fi) return Errno(futimens(static_cast<int>(fi->fh), times));
  return Errno(utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW));
}

int DoOpen(const char* path, fuse_file_info* fi) {
  switch (PlaceOf(path)) {
    case Place::Mount:
      return -EISDIR;
    case Place::Inside:
      return -ENOENT;
    case Place::Outside:
      break;
  }
  int fd = open(path, fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int DoCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  GUARD_SELF(path, -EACCES);
  int fd = open(path, fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int DoRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  ssize_t n = pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int DoWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  ssize_t n = pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int DoStatfs(const char* path, struct statvfs* st) {
  // M's own figures are those of the tree it mirrors.
  if (PlaceOf(path) != Place::Outside) path = "/";
  return Errno(statvfs(path, st));
}

int DoFlush(const char*, fuse_file_info* fi) {
  // A duplicate closed at once: the close that the program's own close
  // stands for, where errors of a delayed write show up.
  int dup = ::dup(static_cast<int>(fi->fh));
  if (dup < 0) return -errno;
  return Errno(close(dup));
}

int DoRelease(const char*, fuse_file_info* fi) {
  (void)close(static_cast<int>(fi->fh));
  return 0;
}

int DoFsync(const char*, int dataOnly, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return Errno(dataOnly ? fdatasync(fd) : fsync(fd));
}

int DoFallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  return Errno(fallocate(static_cast<int>(fi->fh), mode, offset, length));
}

int DoSetxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  GUARD_SELF(path, -ENOTSUP);
  return Errno(lsetxattr(path, name, value, size, flags));
}

int DoGetxattr(const char* path, const char* name, char* value, size_t size) {
  GUARD_SELF(path, -ENODATA);
  ssize_t n = lgetxattr(path, name, value, size);
  return n < 0 ? -errno : static_cast<int>(n);
}

int DoListxattr(const char* path, char* list, size_t size) {
  GUARD_SELF(path, 0);
  ssize_t n = llistxattr(path, list, size);
  return n < 0 ? -errno : static_cast<int>(n);
}

int DoRemovexattr(const char* path, const char* name) {
  GUARD_SELF(path, -ENODATA);
  return Errno(lremovexattr(path, name));
}

void* DoInit(fuse_conn_info* conn, fuse_config* cfg) {
  // What lies below changes behind the kernel's back (other programs, the
  // cloud): no attribute or name is kept, so every call sees the tree now.
  // Kept for even a second, a file that a program under preload had just
  // appended to would show its old size here.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  // With attributes never kept, the kernel's check of its cached data
  // before each read is an attribute request, answered through the
  // preload, for every read call however small: 65,536 of them for a
  // program that reads a 256 MiB file 4 KiB at a time. Fresh data needs no
  // such check: each open drops the pages an earlier open cached, and a
  // read past the size the kernel knows asks for the attributes and drops
  // the pages of a file whose size changed.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  return nullptr;
}

void LogToStarter(fuse_log_level level, const char* format, va_list args) {
  if (gErrorFd < 0 || level > FUSE_LOG_WARNING) return;
  (void)vdprintf(gErrorFd, format, args);
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.getattr = DoGetattr;
  ops.readlink = DoReadlink;
  ops.mknod = DoMknod;
  ops.mkdir = DoMkdir;
  ops.unlink = DoUnlink;
  ops.rmdir = DoRmdir;
  ops.symlink = DoSymlink;
  ops.rename = DoRename;
  ops.link = DoLink;
  ops.chmod = DoChmod;
  ops.chown = DoChown;
  ops.truncate = DoTruncate;
  ops.open = DoOpen;
  ops.read = DoRead;
  ops.write = DoWrite;
  ops.statfs = DoStatfs;
  ops.flush = DoFlush;
  ops.release = DoRelease;
  ops.fsync = DoFsync;
  ops.setxattr = DoSetxattr;
  ops.getxattr = DoGetxattr;
  ops.listxattr = DoListxattr;
  ops.removexattr = DoRemovexattr;
  ops.opendir = DoOpendir;
  ops.readdir = DoReaddir;
  ops.releasedir = DoReleasedir;
  ops.init = DoInit;
  ops.access = DoAccess;
  ops.create = DoCreate;
  ops.utimens = DoUtimens;
  ops.fallocate = DoFallocate;
  return ops;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2 || argv[argc - 1][0] == '-') {
    fprintf(stderr, "usage: %s [-s] [-o fsname=NAME] MOUNT_FOLDER\n", argv[0]);
    return 2;
  }
  if (const char* handle = getenv("ZIMRALINK_ERROR_HANDLE")) {
    char* end = nullptr;
    long fd = strtol(handle, &end, 10);
    if (end != handle && *end == '\0' && fd >= 0 && fd < INT_MAX) gErrorFd = static_cast<int>(fd);
    fuse_set_log_func(LogToStarter);
  }
  // Each open file is read front to back by one traced program: the
  // fewest download threads the read path allows keep the server's memory
  // bounded (one thread per processor held up to 194 MB on a 15-processor
  // machine) at no cost to that one stream. A setting of the user's stays.
  setenv("TAVO_DL_THREADS", "8", 0);
  // The folder as the kernel will name it, learnt before it is mounted on.
  char resolved[PATH_MAX];
  if (!realpath(argv[argc - 1], resolved) || lstat(resolved, &gMountAttr) != 0) {
    fprintf(stderr, "%s: cannot use %s: %s\n", argv[0], argv[argc - 1], strerror(errno));
    return 1;
  }
  gMount = resolved;
  if (gMount.size() > 1 && gMount.back() == '/') gMount.pop_back();
  gMountAttr.st_mode = S_IFDIR | 0555;
  gMountAttr.st_nlink = 2;
  const fuse_operations ops = Operations();
  return fuse_main(argc, argv, &ops, nullptr);
}
