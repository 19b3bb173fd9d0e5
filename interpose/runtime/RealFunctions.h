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

// The C library's environment calls, nothing recorded in the environment
// map (preload's environment exports do that).
int real_setenv(const char* name, const char* value, int overwrite);
int real_unsetenv(const char* name);
int real_putenv(char* string);
int real_clearenv();
char* real_secure_getenv(const char* name);
