// The environment of programs that an intercepted program starts: which
// program runs (the target, with the launcher's argument vector), and the
// environment vector handed to the real exec or spawn: LD_PRELOAD dropped
// for programs that cannot take it, TAVO_OPTIONS carried over with the
// context's child options, the cloud working directory in __TAVO_PWD__.
//
// The vectors and strings built here belong to the caller (ExecVectors) and
// live until the exec or spawn returns; nothing is kept. An exec in a vfork
// child runs this on the parent's memory: the process-wide state it
// touches is the environment map (own lock) and the context's exec steps.
#pragma once

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "common/EnvMap.h"

class AlternateFS;

// Exec kind words, as the program inspection reads them.
inline constexpr int kExecKindByPath = 0x11;
inline constexpr int kExecKindSearchPath = 0x100;
inline constexpr int kExecKindByDescriptor = 0x400;
// The tracestatic bits.
inline constexpr int kTraceStaticReport = 0x01;
inline constexpr int kTraceStaticIntercept = 0x10;
inline constexpr int kTraceStaticDlang = 0x20;
// Longest path a probe accepts, terminator included.
inline constexpr size_t kExecPathProbeLimit = 4097;

// Set by vfork from just before the real call until the parent resumes;
// the context's exec and exit steps skip their work meanwhile, since the
// child runs on the parent's memory.
extern std::atomic<bool> vforkInProgress;
// The environment copied before vfork (C library malloc), for an exec in
// the child that must not read a changed environ; null otherwise. constinit:
// no initialiser to look for (see gCachedThreadId).
extern constinit thread_local char** savedExecEnvironment;

// How the started program continues: exec replaces this image; a spawn
// leaves it running, so nothing of the context may be torn down.
enum class StartKind { kExec, kSpawn };

// Everything one exec or spawn call builds.
struct ExecVectors {
  EnvPointers merged;    // the environment with the map's variables
  EnvPointers prepared;  // the one handed to the real call
  EnvStore strings;      // texts of the environment map's entries
  std::deque<std::string> texts;  // texts built here (a deque: they never move)
  std::vector<char*> launcherArgv;
};

// True for "libc.so"*, "tavo-creds" and "tavomgr" (the text after the last
// "/"): programs that must run without the preload library.
[[nodiscard]] bool IsExecPassThroughProgram(const char* path);

// The program tavo-static runs, which "/proc/self/exe" names for it; null
// outside the launcher.
void SetLauncherProgramPath(const char* path);
[[nodiscard]] const char* LauncherProgramPath();

// Builds the launcher's argument vector in vectors.launcherArgv and points
// *argv at it; returns its first element, the path to execute. launcher
// may be empty (no launcher), interpreter and interpreterArg null.
const char* BuildLauncherArgv(char* const** argv, ExecVectors& vectors, const char* callerPath,
                              const char* programPath, const std::string& launcher,
                              const char* interpreter, const char* interpreterArg);

// Sets __TAVO_PWD__ for started programs to the cloud working directory in
// an absolute form (CwdForStartedPrograms), or removes it (outside the
// cloud, or when the child finds the directory itself). Changes the
// environment map only.
void ExportCloudCwdToEnv(AlternateFS* context);

// envp with the map's variables for started programs imposed (null envp:
// the process environment), and a PWD that is not absolute replaced by the
// inherited cloud working directory when one is passed on.
[[nodiscard]] char** BuildStartEnvironment(ExecVectors& vectors, char* const* envp);

// The environment to hand to the real exec or spawn; runs the context's
// exec steps (flush, export of the cloud descriptors). context null:
// interception is off and envp comes back unchanged.
[[nodiscard]] char** PrepareExecEnvironment(AlternateFS* context, const char* path,
                                            char* const* envp, ExecVectors& vectors, int kind,
                                            bool strip, StartKind start);

// envp with TAVO_OPTIONS rebuilt as the caller's value followed by the
// child options (nothing between them); envp itself when there is nothing
// to add. The result may live in vectors.prepared.
[[nodiscard]] char** MergeChildOptions(ExecVectors& vectors, char* const* envp,
                                       const std::string& childOptions);

// A copy of environ, vector and strings in one block of the C library's
// malloc, and its release.
[[nodiscard]] char** CopyEnviron();
void FreeEnvironCopy(char** copy);
