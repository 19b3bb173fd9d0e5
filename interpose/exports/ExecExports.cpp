// The exec family. The list-taking forms collect their arguments up to the
// terminating null (and, for execle, the environment after it) on the
// stack, since exec may run in a vfork child.
#include <stdarg.h>
#include <unistd.h>

#include "interpose/bodies/process/ExecBodies.h"
#include "interpose/exports/Export.h"
#include "libc/RealFunctions.h"

namespace {

size_t CountArgs(const char* arg, va_list ap) {
  if (!arg) return 0;
  size_t count = 1;
  while (va_arg(ap, const char*)) ++count;
  return count;
}

void CollectArgs(const char** argv, size_t count, const char* arg, va_list ap) {
  argv[0] = arg;
  for (size_t i = 1; i < count; ++i) argv[i] = va_arg(ap, const char*);
  argv[count] = nullptr;
}

}  // namespace

#define TAVO_COLLECT_ARGV(arg)        \
  va_list ap;                         \
  va_start(ap, arg);                  \
  size_t count = CountArgs(arg, ap);  \
  va_end(ap);                         \
  const char* argv[count + 1];        \
  va_start(ap, arg);                  \
  CollectArgs(argv, count, arg, ap);

TAVO_EXPORT int execl(const char* path, const char* arg, ...) try {
  TAVO_COLLECT_ARGV(arg)
  va_end(ap);
  return ExecvBody(ServingContext(), path, const_cast<char* const*>(argv));
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int execlp(const char* file, const char* arg, ...) try {
  TAVO_COLLECT_ARGV(arg)
  va_end(ap);
  return ExecvpBody(ServingContext(), file, const_cast<char* const*>(argv));
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int execle(const char* path, const char* arg, ...) try {
  TAVO_COLLECT_ARGV(arg)
  if (count > 0) va_arg(ap, const char*);  // the terminating null
  char* const* envp = va_arg(ap, char* const*);
  va_end(ap);
  return ExecleBody(ServingContext(), path, const_cast<char* const*>(argv), envp);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int execve(const char* path, char* const* argv, char* const* envp) try {
  return ExecBody(ServingContext(), path, argv, envp);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int execv(const char* path, char* const* argv) try {
  return ExecvBody(ServingContext(), path, argv);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int execvp(const char* file, char* const* argv) try {
  return ExecvpBody(ServingContext(), file, argv);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int execvpe(const char* file, char* const* argv, char* const* envp) try {
  return ExecSearchPathBody(ServingContext(), file, argv, envp);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int fexecve(int fd, char* const* argv, char* const* envp) try {
  return FexecveBody(ServingContext(), fd, argv, envp);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int execveat(int dirfd, const char* path, char* const* argv, char* const* envp,
                         int flags) try {
  return ExecveatBody(ServingContext(), dirfd, path, argv, envp, flags);
} TAVO_EXPORT_BOUNDARY(-1)
