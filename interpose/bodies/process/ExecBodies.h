// The exec and spawn interposer bodies: argument probes, the environment
// of the started program, the context's exec steps and the real call.
// context is the serving context, null while interception is off (the
// environment map is still merged in; the context steps are skipped).
//
// An exec may run in a vfork child, on the parent's memory and stack: the
// bodies keep their vectors in objects on the stack and free them before
// returning; only a failed exec or a spawn returns.
#pragma once

#include <spawn.h>
#include <sys/types.h>

class AlternateFS;

// Whether the "tracestatic" intercept bit is on: static programs are then
// traced, and every wait goes through the wait emulation.
[[nodiscard]] bool TracesStaticPrograms(AlternateFS* context);

// execve, and the path forms execv and execl hand on.
int ExecBody(AlternateFS* context, const char* path, char* const* argv, char* const* envp);
// execvpe (and execvp, execlp): the program is looked up in PATH.
int ExecSearchPathBody(AlternateFS* context, const char* file, char* const* argv,
                       char* const* envp);
// execle: the caller's environment as given, without the map's variables.
int ExecleBody(AlternateFS* context, const char* path, char* const* argv, char* const* envp);
int FexecveBody(AlternateFS* context, int fd, char* const* argv, char* const* envp);
int ExecveatBody(AlternateFS* context, int dirfd, const char* path, char* const* argv,
                 char* const* envp, int flags);
// execv and execl: the environment copied before vfork when there is one,
// else a copy of environ (freed when the exec returns).
int ExecvBody(AlternateFS* context, const char* path, char* const* argv);
int ExecvpBody(AlternateFS* context, const char* file, char* const* argv);

int PosixSpawnBody(AlternateFS* context, pid_t* pid, const char* path,
                   const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                   char* const* argv, char* const* envp, bool searchPath);

// A null or readable vector of readable strings.
[[nodiscard]] bool ReadableStringVector(char* const* vector);
