// Call-through stubs: real_<name> calls the C library's own <name>, never one
// of preload's interposers, and returns its result with errno unchanged.
// Every part of the core that needs the C library goes through these, so the
// core behaves the same inside preload, inside tavo-static and in tests.
// Thread-safe; the first call of each stub resolves it with dlsym(RTLD_NEXT).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>

// The mode argument is passed on only when O_CREAT or O_TMPFILE is set.
int real_open(const char* path, int flags, mode_t mode = 0);
int real_openat(int dirfd, const char* path, int flags, mode_t mode = 0);
int real_close(int fd);
int real_dup(int fd);
int real_dup2(int fd, int fd2);
int real_fcntl(int fd, int cmd, long arg = 0);
ssize_t real_read(int fd, void* buf, size_t count);
ssize_t real_write(int fd, const void* buf, size_t count);
ssize_t real_pread(int fd, void* buf, size_t count, off_t offset);
ssize_t real_pwrite(int fd, const void* buf, size_t count, off_t offset);
off_t real_lseek(int fd, off_t offset, int whence);
int real_fsync(int fd);
int real_ftruncate(int fd, off_t length);
int real_unlink(const char* path);
int real_mkdir(const char* path, mode_t mode);
int real_rmdir(const char* path);
int real_rename(const char* from, const char* to);
ssize_t real_readlink(const char* path, char* buf, size_t size);
int real_stat(const char* path, struct stat* st);
int real_lstat(const char* path, struct stat* st);
int real_fstat(int fd, struct stat* st);
int real_access(const char* path, int mode);
char* real_getcwd(char* buf, size_t size);
char* real_getenv(const char* name);

FILE* real_fopen(const char* path, const char* mode);
FILE* real_fdopen(int fd, const char* mode);
size_t real_fwrite(const void* ptr, size_t size, size_t n, FILE* stream);
int real_fprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int real_vfprintf(FILE* stream, const char* format, va_list ap);
int real_fflush(FILE* stream);
int real_fclose(FILE* stream);
int real_setvbuf(FILE* stream, char* buf, int mode, size_t size);

int real_sigaction(int sig, const struct sigaction* act, struct sigaction* old);
pid_t real_fork();
pid_t real_waitpid(pid_t pid, int* status, int options);
[[noreturn]] void real__exit(int status);
long real_syscall(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0,
                  long a6 = 0);

int real_creat(const char* path, mode_t mode);
int real_pipe2(int fds[2], int flags);
int real_execve(const char* path, char* const argv[], char* const envp[]);
int real_execvpe(const char* file, char* const argv[], char* const envp[]);
[[noreturn]] void real__Exit(int status);
// File-system calls of the local back end and the path utilities.
struct statfs;
struct statvfs;
struct utimbuf;
int real_remove(const char* path);
int real_link(const char* from, const char* to);
int real_symlink(const char* text, const char* path);
ssize_t real_readlinkat(int dirfd, const char* path, char* buf, size_t size);
int real_chmod(const char* path, mode_t mode);
int real_fchmodat(int dirfd, const char* path, mode_t mode, int flags);
int real_lchown(const char* path, uid_t uid, gid_t gid);
int real_utimensat(int dirfd, const char* path, const struct timespec times[2], int flags);
int real_utime(const char* path, const struct utimbuf* times);
int real_truncate64(const char* path, off64_t length);
long real_pathconf(const char* path, int name);
int real_statfs(const char* path, struct statfs* buf);
int real_statvfs(const char* path, struct statvfs* buf);
int real_renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags);
off64_t real_lseek64(int fd, off64_t offset, int whence);
ssize_t real_sendfile(int out_fd, int in_fd, off_t* offset, size_t count);
DIR* real_opendir(const char* path);
struct dirent* real_readdir(DIR* dir);
int real_closedir(DIR* dir);
// Without a result buffer the result comes from PrivateMalloc (never from
// the program's malloc); release it with PrivateFree.
char* real_realpath(const char* path, char* resolved);
// Extended attributes: -1 with EOPNOTSUPP when the C library lacks them.
int real_lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags);
ssize_t real_lgetxattr(const char* path, const char* name, void* value, size_t size);
ssize_t real_llistxattr(const char* path, char* list, size_t size);
int real_lremovexattr(const char* path, const char* name);
// Shared store: the write lock and the file-system checks of its folders.
int real_flock(int fd, int operation);
// Identity of the caller, for the test back ends' stat results.
uid_t real_getuid();
gid_t real_getgid();
// Stream back ends: the C library's scanner, position and block read on
// the private cookie streams, which have no descriptor. The fortified
// scanner is the plain one (flag ignored) on C libraries that lack it.
size_t real_fread(void* ptr, size_t size, size_t n, FILE* stream);
long real_ftell(FILE* stream);
int real_vfscanf(FILE* stream, const char* format, va_list ap);
int real___vfscanf_chk(FILE* stream, int flag, const char* format, va_list ap);
