// Process creation (fork, vfork, clone, posix_spawn), the wait family and
// system().
#include <spawn.h>
#include <stdarg.h>

#include "interpose/bodies/process/ExecBodies.h"
#include "interpose/bodies/process/WaitBodies.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/exec/ExecEnvironment.h"
#include "interpose/exports/Export.h"
#include "libc/RealFunctions.h"
#include "libc/VariadicArgs.h"

TAVO_EXPORT pid_t fork(void) try {
  savedExecEnvironment = nullptr;
  return real_fork();  // the context's fork handlers run inside
} TAVO_EXPORT_BOUNDARY(-1)

// The child of vfork returns through this frame and the ones below it; the
// stub puts them back for the parent, up to this function's return slot.
// The child runs on our memory until it execs or exits: the environment it
// may exec with is copied before the call, so that it need not allocate,
// and the context undoes the child's table changes when the parent resumes.
TAVO_EXPORT __attribute__((returns_twice)) pid_t vfork(void) try {
  savedExecEnvironment = nullptr;
  // In memory, not a register: the child runs on this frame before the
  // parent resumes.
  AlternateFS* volatile context = ServingContext();
  if (context) context->VforkBegin();
  vforkInProgress.store(true);
  savedExecEnvironment = CopyEnviron();
  pid_t pid = real_vfork(static_cast<char*>(__builtin_frame_address(0)) + sizeof(void*));
  if (pid == 0) {
    if (context) context->VforkPushParentPid();
    return 0;
  }
  FreeEnvironCopy(savedExecEnvironment);
  savedExecEnvironment = nullptr;
  vforkInProgress.store(false);
  if (context) context->VforkEnd();
  return pid;
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) try {
  va_list ap;
  va_start(ap, arg);
  tavo::CloneExtraArgs extra = tavo::ReadCloneArgs(flags, ap);
  va_end(ap);
  return real_clone(fn, stack, flags, arg, extra.parentTid, extra.tls, extra.childTid);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attr, char* const* argv,
                            char* const* envp) try {
  return PosixSpawnBody(ServingContext(), pid, path, actions, attr, argv, envp, false);
} TAVO_EXPORT_BOUNDARY(EIO)

TAVO_EXPORT int posix_spawnp(pid_t* pid, const char* file,
                             const posix_spawn_file_actions_t* actions,
                             const posix_spawnattr_t* attr, char* const* argv,
                             char* const* envp) try {
  return PosixSpawnBody(ServingContext(), pid, file, actions, attr, argv, envp, true);
} TAVO_EXPORT_BOUNDARY(EIO)

// The wait family and system(): through the wait emulation while static
// programs are traced, the C library's otherwise.
TAVO_EXPORT pid_t wait(int* status) try {
  if (!TracesStaticPrograms(ServingContext())) return real_wait(status);
  return WaitBody(status);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT pid_t waitpid(pid_t pid, int* status, int options) try {
  if (!TracesStaticPrograms(ServingContext())) return real_waitpid(pid, status, options);
  return WaitpidBody(pid, status, options);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int waitid(idtype_t idtype, id_t id, siginfo_t* info, int options) try {
  if (!TracesStaticPrograms(ServingContext())) return real_waitid(idtype, id, info, options);
  return WaitidBody(idtype, id, info, options);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT pid_t wait3(int* status, int options, struct rusage* usage) try {
  if (!TracesStaticPrograms(ServingContext())) return real_wait3(status, options, usage);
  return Wait3Body(status, options, usage);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT pid_t wait4(pid_t pid, int* status, int options, struct rusage* usage) try {
  if (!TracesStaticPrograms(ServingContext())) return real_wait4(pid, status, options, usage);
  return Wait4Body(pid, status, options, usage);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int system(const char* command) try {
  if (!TracesStaticPrograms(ServingContext())) return real_system(command);
  return SystemBody(command);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT FILE* popen(const char* command, const char* type) try {
  if (!TracesStaticPrograms(ServingContext())) return real_popen(command, type);
  return PopenBody(command, type);
} TAVO_EXPORT_BOUNDARY(nullptr)

TAVO_EXPORT int pclose(FILE* stream) try {
  if (!TracesStaticPrograms(ServingContext())) return real_pclose(stream);
  return PcloseBody(stream);
} TAVO_EXPORT_BOUNDARY(-1)
