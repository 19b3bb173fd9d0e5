// Call-through stubs: real_<name> calls the C library's own <name>, never one
// of preload's interposers, and returns its result with errno unchanged.
// Every part of the core that needs the C library goes through these, so the
// core behaves the same inside preload, inside tavo-static and in tests.
// Any thread may call them at any time: before the interposition context
// exists, from early constructors, inside dlsym and in (v)fork children.
// Most stubs are generated from interpose/exports/exports.list (declared in
// RealFunctions.gen.h, included below); to add one, add its line there. The
// stubs declared in this file have their own steps (libc/).
#pragma once

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ptrace.h>

#include "RealFunctions.gen.h"

// Whether open's flags take a mode argument: O_CREAT, or O_TMPFILE (which
// creates a file too, so its mode must not be left to chance).
inline bool OpenTakesMode(int flags) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE;
}

// The mode argument is passed on only when OpenTakesMode.
int real_open(const char* path, int flags, mode_t mode = 0);
int real_open64(const char* path, int flags, mode_t mode = 0);
int real_openat(int dirfd, const char* path, int flags, mode_t mode = 0);
int real_openat64(int dirfd, const char* path, int flags, mode_t mode = 0);
// open and open64 called with two arguments.
int real_open_nomode(const char* path, int flags);
int real_open64_nomode(const char* path, int flags);

// The stat family through the versioned entries with version 1.
int real_stat(const char* path, struct stat* st);
int real_stat64(const char* path, struct stat64* st);
int real_lstat(const char* path, struct stat* st);
int real_lstat64(const char* path, struct stat64* st);
int real_fstat(int fd, struct stat* st);
int real_fstat64(int fd, struct stat64* st);
int real_fstatat(int dirfd, const char* path, struct stat* st, int flags);
int real_fstatat64(int dirfd, const char* path, struct stat64* st, int flags);

// The third argument is passed in the shape the command takes (none, an int
// or a 64-bit word); an unknown command gets the 64-bit word.
int real_fcntl(int fd, int cmd, long arg = 0);
int real_fcntl64(int fd, int cmd, long arg = 0);

// A descriptor's close-on-exec flag, read and set through the C library's
// own fcntl. A descriptor that is not open reads as not close-on-exec, and
// setting its flag does nothing.
inline bool IsCloseOnExec(int fd) {
  int flags = real_fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC);
}
inline void SetCloseOnExec(int fd, bool on = true) {
  int flags = real_fcntl(fd, F_GETFD);
  if (flags != -1) (void)real_fcntl(fd, F_SETFD, on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC);
}
int real_ioctl(int fd, unsigned long request, ...);
int real_ioctl64(int fd, unsigned long request, ...);
void* real_mremap(void* old_addr, size_t old_size, size_t new_size, int flags, ...);
// There is no mmap2 on x86-64: reports and fails with EOPNOTSUPP.
void* real_mmap2(void* addr, size_t length, int prot, int flags, int fd, off_t pgoffset);
int real_clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
long real_ptrace(enum __ptrace_request request, ...);
long real_syscall(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0,
                  long a6 = 0);
long real_syscall_args(long number, long a1, long a2, long a3, long a4, long a5, long a6);
int real_execl(const char* path, const char* arg, ...);

// Runs vfork and puts back, in the parent, the stack from the current stack
// pointer up to and including the word at top, which the child may have
// overwritten before it exec'd or exited.
[[gnu::returns_twice]] pid_t real_vfork(void* top);

// realpath with a result buffer allocated by alloc when none is given;
// real_realpath and real_realpath_private allocate from the private heap
// (release with PrivateFree) and fail with ENAMETOOLONG when the result
// filled the whole 8192-byte buffer.
char* real_realpath_with_alloc(const char* path, char* resolved, void* (*alloc)(size_t));
char* real_realpath(const char* path, char* resolved);
char* real_realpath_private(const char* path);
char* real_get_current_dir_name_with_alloc(void* (*alloc)(size_t));
char* real_get_current_dir_name();  // private heap

int real_fprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Before vfprintf can be reached the text is still written: to descriptors
// 0-2 directly, to other streams through fwrite.
int real_vfprintf(FILE* stream, const char* format, va_list ap);

// Formats never reach the real error functions with directives of the
// caller's: the message is expanded first (at most 999 characters).
void real_error(int status, int errnum, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void real_error_at_line(int status, int errnum, const char* file, unsigned int line,
                        const char* format, ...) __attribute__((format(printf, 5, 6)));
void RealErrorV(int status, int errnum, const char* format, va_list ap);
void RealErrorAtLineV(int status, int errnum, const char* file, unsigned int line,
                      const char* format, va_list ap);

int real_acl_extended_file(const char* path);
int real_acl_extended_file_nofollow(const char* path);
int real_acl_extended_fd(int fd);

// Environment: the C library's functions; getenv answers from the process
// environment itself when the real getenv cannot be reached.
char* real_getenv(const char* name);
int real_setenv(const char* name, const char* value, int overwrite);
int real_unsetenv(const char* name);
int real_putenv(char* string);
int real_clearenv(void);
int SetEnvReal(const char* name, const char* value, int overwrite);
