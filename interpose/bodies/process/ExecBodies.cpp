#include "interpose/bodies/process/ExecBodies.h"

#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/EnvMap.h"
#include "common/Folders.h"
#include "common/GlobalOptions.h"
#include "interpose/bodies/PointerArgs.h"
#include "interpose/bodies/process/ExecTarget.h"
#include "interpose/bodies/process/SpawnFileActions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/exec/ExecEnvironment.h"
#include "interpose/exec/ProgramLookup.h"
#include "interpose/exec/SpawnDescriptorMap.h"
#include "interpose/ptrace/DefaultHandlers.h"
#include "interpose/ptrace/DispatcherExec.h"
#include "interpose/ptrace/ForkOnThread.h"
#include "interpose/ptrace/InheritedDescriptors.h"
#include "interpose/ptrace/Keeper.h"
#include "interpose/ptrace/ProgramKind.h"
#include "interpose/ptrace/SpawnHelperArgs.h"
#include "libc/PointerProbe.h"
#include "libc/RealFunctions.h"

namespace {

// The longest single argument or environment string the kernel accepts.
constexpr size_t kArgumentProbeLimit = 131072;

bool BadExecArguments(const char* path, char* const* argv, char* const* envp) {
  EnsureSegvHandlerInstalled();
  return tavo::BadPath(path) || !ReadableStringVector(argv) || !ReadableStringVector(envp);
}

int Fault() {
  errno = EFAULT;
  return -1;
}

// Static programs are traced by the ptrace dispatcher when its intercept
// bit is on.
bool DispatcherRoute(AlternateFS* context) { return TracesStaticPrograms(context); }

void RunContextSteps(AlternateFS* context, char* const* env) {
  context->PrepareForExec(vforkInProgress.load(), false);
  (void)context->ExportHandlesForExec(env);
}

// Right before this process's image is replaced: the static programs its
// tracer threads still trace would be let go with those threads.
void BeforeImageChange() {
  if (!vforkInProgress.load()) HandTraceesToKeeper();
}

// The exec returned: the process goes on, and so must its cloud files.
int AfterFailedStart(AlternateFS* context, int result) {
  int saved = errno;
  if (context) context->RestoreExportedDescriptors();
  errno = saved;
  return result;
}

// An exec with the intercept bit on: a static program runs traced by the
// default registration (in a child of this process when no tracer waits,
// this process then ending as it ends), any other plainly. plainExec is
// the C library's exec of the same program, for a vfork child, which runs
// on its parent's memory and may start no thread.
template <typename PlainExec>
int ExecThroughDispatcher(AlternateFS* context, uint32_t kind, int fd, const char* path,
                          char* const* argv, char** env, PlainExec plainExec) {
  // Taken before the export turns the cloud descriptors into placeholders;
  // never in a vfork child, which must not start the mount's server on
  // its parent's memory.
  if (!vforkInProgress.load()) CollectInheritedForStatic(context);
  RunContextSteps(context, env);
  if (vforkInProgress.load()) return AfterFailedStart(context, plainExec());
  int result = DispatcherExec(nullptr, kind, fd, path, argv, env,
                              kListenOnlyUnservable | kListenSeccomp);
  errno = -result;
  return AfterFailedStart(context, -1);
}

// env without an inherited descriptor map, and with this spawn's.
char** WithSpawnDescriptorMap(char** env, const SpawnFileActions& files, std::vector<char*>& out) {
  const std::string prefix = std::string(kSpawnDescriptorMapName) + "=";
  for (char** e = env; e && *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) out.push_back(*e);
  }
  out.push_back(const_cast<char*>(files.EnvironmentEntry().c_str()));
  out.push_back(nullptr);
  return out.data();
}

}  // namespace

bool TracesStaticPrograms(AlternateFS* context) {
  return context && (context->Settings().traceStatic & kTraceStaticIntercept);
}

bool ReadableStringVector(char* const* vector) {
  return IsNull(vector) || ProbeStringVector(vector, kArgumentProbeLimit);
}

namespace {

// The three exec forms that name a program: by path with the map's
// variables merged in (execve), by a name looked up in PATH (execvpe), and
// by path with the caller's environment as it is (execle).
enum class ExecForm { kPath, kSearchPath, kOwnEnvironment };

int ExecProgram(AlternateFS* context, const char* path, char* const* argv, char* const* envp,
                ExecForm form) {
  if (BadExecArguments(path, argv, envp)) return Fault();
  const bool search = form == ExecForm::kSearchPath;
  ExecVectors vectors;
  char* const* args = argv;
  const char* target = ResolveExecTarget(context, path, &args, vectors, search, envp);
  if (!target) return -1;
  ExportCloudCwdToEnv(context);
  char** env = form == ExecForm::kOwnEnvironment ? const_cast<char**>(envp)
                                                 : BuildStartEnvironment(vectors, envp);
  bool passThrough = IsExecPassThroughProgram(path);
  auto real = [search](const char* program, char* const* a, char* const* e) {
    return search ? real_execvpe(program, a, e) : real_execve(program, a, e);
  };
  if (target == path && DispatcherRoute(context) && !passThrough) {
    return ExecThroughDispatcher(context, search ? kExecKindExecvpe : kExecKindExecve, -1, path,
                                 args, env, [&] { return real(path, args, env); });
  }
  // The program inspection is given the name the caller wrote for a PATH
  // search, and the program that will run otherwise.
  char** prepared = PrepareExecEnvironment(context, search ? path : target, env, vectors,
                                           search ? kExecKindSearchPath : kExecKindByPath,
                                           passThrough, StartKind::kExec);
  BeforeImageChange();
  return AfterFailedStart(context, real(target, args, prepared));
}

// execv, execl, execvp and execlp: the environment copied before vfork
// when there is one, else a copy of environ, freed when the exec returns.
int ExecWithCurrentEnvironment(AlternateFS* context, const char* path, char* const* argv,
                               ExecForm form) {
  EnsureSegvHandlerInstalled();
  if (tavo::BadPath(path) || !ReadableStringVector(argv)) return Fault();
  if (savedExecEnvironment) return ExecProgram(context, path, argv, savedExecEnvironment, form);
  char** env = CopyEnviron();
  int result = ExecProgram(context, path, argv, env, form);
  int saved = errno;
  FreeEnvironCopy(env);
  errno = saved;
  return result;
}

}  // namespace

int ExecBody(AlternateFS* context, const char* path, char* const* argv, char* const* envp) {
  return ExecProgram(context, path, argv, envp, ExecForm::kPath);
}

int ExecSearchPathBody(AlternateFS* context, const char* file, char* const* argv,
                       char* const* envp) {
  return ExecProgram(context, file, argv, envp, ExecForm::kSearchPath);
}

int ExecleBody(AlternateFS* context, const char* path, char* const* argv, char* const* envp) {
  return ExecProgram(context, path, argv, envp, ExecForm::kOwnEnvironment);
}

int ExecvBody(AlternateFS* context, const char* path, char* const* argv) {
  return ExecWithCurrentEnvironment(context, path, argv, ExecForm::kPath);
}

int ExecvpBody(AlternateFS* context, const char* file, char* const* argv) {
  return ExecWithCurrentEnvironment(context, file, argv, ExecForm::kSearchPath);
}

int FexecveBody(AlternateFS* context, int fd, char* const* argv, char* const* envp) {
  if (!context) return real_fexecve(fd, argv, envp);
  std::shared_ptr<HandleClientFile> handle = context->LookupHandle(fd);
  EnsureSegvHandlerInstalled();
  if (!ReadableStringVector(argv) || !ReadableStringVector(envp)) return Fault();
  ExportCloudCwdToEnv(context);
  if (handle) {
    // The kernel descriptor is only the placeholder. Running whatever the
    // caller's argv[0] names would start another program than the one the
    // descriptor refers to; until programs can be started from the cloud,
    // the descriptor's program cannot be found.
    errno = ENOENT;
    return -1;
  }
  ExecVectors vectors;
  if (DispatcherRoute(context)) {
    char** env = BuildStartEnvironment(vectors, envp);
    return ExecThroughDispatcher(context, kExecKindFexecve, fd, "", argv, env,
                                 [&] { return real_fexecve(fd, argv, env); });
  }
  char** prepared = PrepareExecEnvironment(context, "", envp, vectors, kExecKindByDescriptor,
                                           false, StartKind::kExec);
  BeforeImageChange();
  return AfterFailedStart(context, real_fexecve(fd, argv, prepared));
}

int ExecveatBody(AlternateFS* context, int dirfd, const char* path, char* const* argv,
                 char* const* envp, int flags) {
  if (!context) return real_execveat(dirfd, path, argv, envp, flags);
  if (BadExecArguments(path, argv, envp)) return Fault();
  std::string full = context->ResolveAtPath(dirfd, path, nullptr);
  if (full.empty()) {
    errno = ENOENT;
    return -1;
  }
  return ExecBody(context, full.c_str(), argv, envp);
}

namespace {

// The program a posix_spawn must run traced, resolved; empty when it runs
// as it is: the intercept bit is off, the preload serves the program (or
// is not in use), the program changes credentials at exec, or it cannot
// be found (the C library's spawn then gives the error).
std::string TracedSpawnProgram(AlternateFS* context, const char* path, bool searchPath,
                               bool passThrough) {
  if (passThrough || !TracesStaticPrograms(context)) return {};
  ResolvedProgram program =
      ResolveProgramPath(path, AT_FDCWD, searchPath ? kHowLaunchSpawnp : kHowLaunchSpawn);
  const char* preload = GetEnv("LD_PRELOAD");
  if (program.path.empty() || !preload || !*preload) return {};
  if (RunsUntracedForItsCredentials(program.path.c_str())) return {};
  if (ClassifyProgram(program.path.c_str()) != ProgramKind::kNeedsTracing) return {};
  return program.path;
}

}  // namespace

int PosixSpawnBody(AlternateFS* context, pid_t* pid, const char* path,
                   const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                   char* const* argv, char* const* envp, bool searchPath) {
  bool passThrough = IsExecPassThroughProgram(path);
  if (!envp) envp = GetEnviron();
  SpawnFileActions files(context, actions);
  if (int error = files.Prepare()) return error;
  ExportCloudCwdToEnv(context);
  ExecVectors vectors;
  char** env = BuildStartEnvironment(vectors, envp);
  const std::string traced = TracedSpawnProgram(context, path, searchPath, passThrough);
  files.KeepForExport();
  InheritedForSpawn inherited;
  if (!traced.empty()) {
    // Taken while the copied descriptors are open across the exec, and
    // before the export makes them placeholders.
    inherited = OpenInheritedForSpawn(context);
    if (int error = files.RunFirst(inherited.copies, inherited.cwd); error != 0) {
      files.AfterExport();
      files.Finish(false);
      inherited.CloseCopies();
      return error;
    }
  }
  char** prepared = PrepareExecEnvironment(context, path, env, vectors,
                                           searchPath ? kExecKindSearchPath : kExecKindByPath,
                                           passThrough, StartKind::kSpawn);
  files.AfterExport();
  std::vector<char*> withMap;
  if (!files.EnvironmentEntry().empty()) prepared = WithSpawnDescriptorMap(prepared, files, withMap);
  int result;
  if (!traced.empty()) {
    pid_t ignored = 0;
    const SpawnArgs spawn{pid ? pid : &ignored, traced.c_str(), files.Actions(), attr, argv, prepared};
    // Runs on the tracer's thread while this one waits for the spawn.
    auto withWriteEnd = [&files](int fd) -> const posix_spawn_file_actions_t* {
      if (!files.CanRunFirst() || files.RunFirst({{fd, fd}}, "") != 0) return nullptr;
      return files.Actions();
    };
    result = SpawnX(spawn, kListenOnlyUnservable | kListenSeccomp, InstallBinaryPath,
                    SpawnHelperName, nullptr, RegisterDefaultHandlers, inherited.mount,
                    withWriteEnd);
    inherited.CloseCopies();
  } else if (searchPath) {
    result = real_posix_spawnp(pid, path, files.Actions(), attr, argv, prepared);
  } else {
    result = real_posix_spawn(pid, path, files.Actions(), attr, argv, prepared);
  }
  // The spawned program has its copies of the descriptors; ours go back.
  result = AfterFailedStart(context, result);
  if (result == 0 && context) {
    // As after a fork: the program may write through the files it was
    // given, so ours (those opened for it too, closed just below) ask who
    // owns them before they write or finish them.
    for (const auto& handle : context->OpenHandles()) handle->forkParent();
  }
  files.Finish(result == 0);
  return result;
}
