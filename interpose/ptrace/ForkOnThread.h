// A fork made on a listener thread of the wait emulation, so that this
// thread is the child's parent and, once the child asks for tracing, its
// tracer; the child continues as the calling thread, returning 0 on the
// caller's stack with the caller's thread-local state and signal mask.
// The caller blocks until the fork is done. Not for signal handlers.
#pragma once

#include <spawn.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

class PTraceDispatcher;

struct ForkOutcome {
  int pid;    // the child's pid in the parent, 0 in the child, -1 on failure
  int error;  // the fork's errno on failure, else 0
};

using ForkFunction = int (*)(void*);
using RegistrationFunction = void (*)(PTraceDispatcher*);

// dispatcher null: a new one. childDispatcher, when given, receives the
// dispatcher in the child. registration runs on the dispatcher before the
// fork. The listener thread then reads the child's start messages and
// destroys the dispatcher when tracing of that child ends.
[[nodiscard]] ForkOutcome ForkOnThread(uint32_t andListen, ForkFunction forkFn,
                                       PTraceDispatcher* dispatcher,
                                       PTraceDispatcher** childDispatcher,
                                       RegistrationFunction registration);

// A posix_spawn of a program that must run traced, by the spawn helper:
// path is the program as the caller resolved it, and the helper, found by
// FindHelperProgram under folder() with name(), is spawned on a listener
// thread (the helper's parent, so its tracer) with the caller's file
// actions, attributes and environment and the write end of the start pipe,
// and execs the program traced. The caller's signal mask is the helper's
// unless the attributes set one. Returns what posix_spawn returns (ENOENT
// when no helper is found, with nothing started) and stores the helper's
// pid, which is the program's, through pid.
// How the program was named, as the program resolution takes it: a path,
// or a name to look up in PATH.
inline constexpr int kHowLaunchSpawn = 17;
inline constexpr int kHowLaunchSpawnp = 273;

struct SpawnArgs {
  pid_t* pid;
  const char* path;
  const posix_spawn_file_actions_t* actions;
  const posix_spawnattr_t* attr;
  char* const* argv;
  char* const* envp;
};
using TextFunction = std::string (*)();
// held, when given, is kept until the program's tracing ends (the mount
// its inherited files go through). withWriteEnd, when given, returns the
// spawn's actions with a first copy of the pipe's write end onto itself,
// which hands it to the helper alone; null when it cannot, and then the
// write end is left open across exec for as long as the spawn takes, where
// a fork of another thread may inherit it too.
using ActionsWithFd = std::function<const posix_spawn_file_actions_t*(int fd)>;
[[nodiscard]] int SpawnX(const SpawnArgs& args, uint32_t andListen, TextFunction folder,
                         TextFunction name, PTraceDispatcher* dispatcher,
                         RegistrationFunction registration,
                         std::shared_ptr<void> held = nullptr,
                         const ActionsWithFd& withWriteEnd = nullptr);
