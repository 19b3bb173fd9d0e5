#include "interpose/runtime/RealFunctions.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <limits.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <utime.h>

#include <atomic>

#include "interpose/runtime/PrivateAlloc.h"

namespace {

// Resolves a C library function once. RTLD_NEXT finds the definition after
// the calling object, which is the C library itself whether the core runs
// inside preload or inside a test program.
template <typename Fn>
Fn Resolve(std::atomic<void*>& slot, const char* name) {
  void* fn = slot.load(std::memory_order_acquire);
  if (!fn) {
    int saved = errno;
    fn = dlsym(RTLD_NEXT, name);
    if (!fn) fn = dlsym(RTLD_DEFAULT, name);
    errno = saved;
    slot.store(fn, std::memory_order_release);
  }
  return reinterpret_cast<Fn>(fn);
}

#define REAL(name, ret, params)                        \
  using name##_fn = ret(*) params;                     \
  std::atomic<void*> name##_slot{nullptr};             \
  name##_fn name##_real() { return Resolve<name##_fn>(name##_slot, #name); }

REAL(open, int, (const char*, int, ...))
REAL(openat, int, (int, const char*, int, ...))
REAL(close, int, (int))
REAL(dup, int, (int))
REAL(dup2, int, (int, int))
REAL(fcntl, int, (int, int, ...))
REAL(read, ssize_t, (int, void*, size_t))
REAL(write, ssize_t, (int, const void*, size_t))
REAL(pread, ssize_t, (int, void*, size_t, off_t))
REAL(pwrite, ssize_t, (int, const void*, size_t, off_t))
REAL(lseek, off_t, (int, off_t, int))
REAL(fsync, int, (int))
REAL(ftruncate, int, (int, off_t))
REAL(unlink, int, (const char*))
REAL(mkdir, int, (const char*, mode_t))
REAL(rmdir, int, (const char*))
REAL(rename, int, (const char*, const char*))
REAL(readlink, ssize_t, (const char*, char*, size_t))
REAL(stat, int, (const char*, struct stat*))
REAL(lstat, int, (const char*, struct stat*))
REAL(fstat, int, (int, struct stat*))
REAL(access, int, (const char*, int))
REAL(getcwd, char*, (char*, size_t))
REAL(getenv, char*, (const char*))
REAL(fopen, FILE*, (const char*, const char*))
REAL(fdopen, FILE*, (int, const char*))
REAL(fwrite, size_t, (const void*, size_t, size_t, FILE*))
REAL(vfprintf, int, (FILE*, const char*, va_list))
REAL(fflush, int, (FILE*))
REAL(fclose, int, (FILE*))
REAL(setvbuf, int, (FILE*, char*, int, size_t))
REAL(sigaction, int, (int, const struct sigaction*, struct sigaction*))
REAL(fork, pid_t, ())
REAL(waitpid, pid_t, (pid_t, int*, int))
REAL(syscall, long, (long, ...))
REAL(creat, int, (const char*, mode_t))
REAL(pipe2, int, (int*, int))
REAL(execve, int, (const char*, char* const*, char* const*))
REAL(execvpe, int, (const char*, char* const*, char* const*))
REAL(realpath, char*, (const char*, char*))
REAL(flock, int, (int, int))

// REAL stays defined for the lists appended further down.

bool NeedsMode(int flags) { return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE; }

}  // namespace

int real_open(const char* path, int flags, mode_t mode) {
  return NeedsMode(flags) ? open_real()(path, flags, mode) : open_real()(path, flags);
}
int real_openat(int dirfd, const char* path, int flags, mode_t mode) {
  return NeedsMode(flags) ? openat_real()(dirfd, path, flags, mode)
                          : openat_real()(dirfd, path, flags);
}
int real_close(int fd) { return close_real()(fd); }
int real_dup(int fd) { return dup_real()(fd); }
int real_dup2(int fd, int fd2) { return dup2_real()(fd, fd2); }
int real_fcntl(int fd, int cmd, long arg) { return fcntl_real()(fd, cmd, arg); }
ssize_t real_read(int fd, void* buf, size_t count) { return read_real()(fd, buf, count); }
ssize_t real_write(int fd, const void* buf, size_t count) { return write_real()(fd, buf, count); }
ssize_t real_pread(int fd, void* buf, size_t count, off_t offset) {
  return pread_real()(fd, buf, count, offset);
}
ssize_t real_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  return pwrite_real()(fd, buf, count, offset);
}
off_t real_lseek(int fd, off_t offset, int whence) { return lseek_real()(fd, offset, whence); }
int real_fsync(int fd) { return fsync_real()(fd); }
int real_ftruncate(int fd, off_t length) { return ftruncate_real()(fd, length); }
int real_unlink(const char* path) { return unlink_real()(path); }
int real_mkdir(const char* path, mode_t mode) { return mkdir_real()(path, mode); }
int real_rmdir(const char* path) { return rmdir_real()(path); }
int real_rename(const char* from, const char* to) { return rename_real()(from, to); }
ssize_t real_readlink(const char* path, char* buf, size_t size) {
  return readlink_real()(path, buf, size);
}
int real_stat(const char* path, struct stat* st) { return stat_real()(path, st); }
int real_lstat(const char* path, struct stat* st) { return lstat_real()(path, st); }
int real_fstat(int fd, struct stat* st) { return fstat_real()(fd, st); }
int real_access(const char* path, int mode) { return access_real()(path, mode); }
char* real_getcwd(char* buf, size_t size) { return getcwd_real()(buf, size); }
char* real_getenv(const char* name) { return getenv_real()(name); }
FILE* real_fopen(const char* path, const char* mode) { return fopen_real()(path, mode); }
FILE* real_fdopen(int fd, const char* mode) { return fdopen_real()(fd, mode); }
size_t real_fwrite(const void* ptr, size_t size, size_t n, FILE* stream) {
  return fwrite_real()(ptr, size, n, stream);
}
int real_vfprintf(FILE* stream, const char* format, va_list ap) {
  return vfprintf_real()(stream, format, ap);
}
int real_fprintf(FILE* stream, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = real_vfprintf(stream, format, ap);
  va_end(ap);
  return n;
}
int real_fflush(FILE* stream) { return fflush_real()(stream); }
int real_fclose(FILE* stream) { return fclose_real()(stream); }
int real_setvbuf(FILE* stream, char* buf, int mode, size_t size) {
  return setvbuf_real()(stream, buf, mode, size);
}
int real_sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  return sigaction_real()(sig, act, old);
}
pid_t real_fork() { return fork_real()(); }
pid_t real_waitpid(pid_t pid, int* status, int options) {
  return waitpid_real()(pid, status, options);
}
void real__exit(int status) { _exit(status); }
long real_syscall(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
  return syscall_real()(number, a1, a2, a3, a4, a5, a6);
}
int real_creat(const char* path, mode_t mode) { return creat_real()(path, mode); }
int real_pipe2(int fds[2], int flags) { return pipe2_real()(fds, flags); }
int real_execve(const char* path, char* const argv[], char* const envp[]) {
  return execve_real()(path, argv, envp);
}
int real_execvpe(const char* file, char* const argv[], char* const envp[]) {
  return execvpe_real()(file, argv, envp);
}
void real__Exit(int status) { _Exit(status); }

// File-system calls of the local back end and the path utilities.
namespace {

REAL(remove, int, (const char*))
REAL(link, int, (const char*, const char*))
REAL(symlink, int, (const char*, const char*))
REAL(readlinkat, ssize_t, (int, const char*, char*, size_t))
REAL(chmod, int, (const char*, mode_t))
REAL(fchmodat, int, (int, const char*, mode_t, int))
REAL(lchown, int, (const char*, uid_t, gid_t))
REAL(utimensat, int, (int, const char*, const struct timespec*, int))
REAL(utime, int, (const char*, const struct utimbuf*))
REAL(truncate64, int, (const char*, off64_t))
REAL(pathconf, long, (const char*, int))
REAL(statfs, int, (const char*, struct statfs*))
REAL(statvfs, int, (const char*, struct statvfs*))
REAL(renameat2, int, (int, const char*, int, const char*, unsigned))
REAL(lseek64, off64_t, (int, off64_t, int))
REAL(sendfile, ssize_t, (int, int, off_t*, size_t))
REAL(opendir, DIR*, (const char*))
REAL(readdir, struct dirent*, (DIR*))
REAL(closedir, int, (DIR*))
REAL(lsetxattr, int, (const char*, const char*, const void*, size_t, int))
REAL(lgetxattr, ssize_t, (const char*, const char*, void*, size_t))
REAL(llistxattr, ssize_t, (const char*, char*, size_t))
REAL(lremovexattr, int, (const char*, const char*))
REAL(getuid, uid_t, ())
REAL(getgid, gid_t, ())

REAL(fread, size_t, (void*, size_t, size_t, FILE*))
REAL(ftell, long, (FILE*))
REAL(vfscanf, int, (FILE*, const char*, va_list))
REAL(__vfscanf_chk, int, (FILE*, int, const char*, va_list))
#undef REAL

}  // namespace

int real_remove(const char* path) { return remove_real()(path); }
int real_link(const char* from, const char* to) { return link_real()(from, to); }
int real_symlink(const char* text, const char* path) { return symlink_real()(text, path); }
ssize_t real_readlinkat(int dirfd, const char* path, char* buf, size_t size) {
  return readlinkat_real()(dirfd, path, buf, size);
}
int real_chmod(const char* path, mode_t mode) { return chmod_real()(path, mode); }
int real_fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  return fchmodat_real()(dirfd, path, mode, flags);
}
int real_lchown(const char* path, uid_t uid, gid_t gid) { return lchown_real()(path, uid, gid); }
int real_utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  return utimensat_real()(dirfd, path, times, flags);
}
int real_utime(const char* path, const struct utimbuf* times) { return utime_real()(path, times); }
int real_truncate64(const char* path, off64_t length) { return truncate64_real()(path, length); }
long real_pathconf(const char* path, int name) { return pathconf_real()(path, name); }
int real_flock(int fd, int operation) { return flock_real()(fd, operation); }
int real_statfs(const char* path, struct statfs* buf) { return statfs_real()(path, buf); }
int real_statvfs(const char* path, struct statvfs* buf) { return statvfs_real()(path, buf); }
int real_renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags) {
  return renameat2_real()(olddirfd, from, newdirfd, to, flags);
}
off64_t real_lseek64(int fd, off64_t offset, int whence) {
  return lseek64_real()(fd, offset, whence);
}
ssize_t real_sendfile(int out_fd, int in_fd, off_t* offset, size_t count) {
  return sendfile_real()(out_fd, in_fd, offset, count);
}
DIR* real_opendir(const char* path) { return opendir_real()(path); }
struct dirent* real_readdir(DIR* dir) { return readdir_real()(dir); }
int real_closedir(DIR* dir) { return closedir_real()(dir); }

char* real_realpath(const char* path, char* resolved) {
  if (resolved) return realpath_real()(path, resolved);
  // The C library would allocate with the program's malloc; resolve into a
  // local buffer and copy into our own heap instead.
  char local[PATH_MAX];
  if (!realpath_real()(path, local)) return nullptr;
  size_t n = strlen(local) + 1;
  char* out = static_cast<char*>(PrivateMalloc(n));
  if (!out) {
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(out, local, n);
  return out;
}

int real_lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  auto fn = lsetxattr_real();
  if (!fn) return errno = EOPNOTSUPP, -1;
  return fn(path, name, value, size, flags);
}
ssize_t real_lgetxattr(const char* path, const char* name, void* value, size_t size) {
  auto fn = lgetxattr_real();
  if (!fn) return errno = EOPNOTSUPP, -1;
  return fn(path, name, value, size);
}
ssize_t real_llistxattr(const char* path, char* list, size_t size) {
  auto fn = llistxattr_real();
  if (!fn) return errno = EOPNOTSUPP, -1;
  return fn(path, list, size);
}
int real_lremovexattr(const char* path, const char* name) {
  auto fn = lremovexattr_real();
  if (!fn) return errno = EOPNOTSUPP, -1;
  return fn(path, name);
}
uid_t real_getuid() { return getuid_real()(); }
gid_t real_getgid() { return getgid_real()(); }


size_t real_fread(void* ptr, size_t size, size_t n, FILE* stream) {
  return fread_real()(ptr, size, n, stream);
}
long real_ftell(FILE* stream) { return ftell_real()(stream); }
int real_vfscanf(FILE* stream, const char* format, va_list ap) {
  return vfscanf_real()(stream, format, ap);
}
int real___vfscanf_chk(FILE* stream, int flag, const char* format, va_list ap) {
  if (auto fn = __vfscanf_chk_real()) return fn(stream, flag, format, ap);
  return vfscanf_real()(stream, format, ap);
}
