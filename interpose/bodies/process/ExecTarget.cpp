#include "interpose/bodies/process/ExecTarget.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/Folders.h"
#include "common/GlobalOptions.h"
#include "common/ProgramHeaders.h"
#include "interpose/bodies/attributes/AccessBodies.h"
#include "interpose/bodies/attributes/StatBodies.h"
#include "interpose/bodies/descriptors/DescriptorIOBodies.h"
#include "interpose/bodies/descriptors/OpenBodies.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/exec/ExecEnvironment.h"
#include "interpose/exec/ProgramLookup.h"
#include "libc/RealFunctions.h"

namespace {

using program_lookup_detail::ParseShebang;
using program_lookup_detail::Shebang;

constexpr char kCpSpeedup[] = "TAVO_CP_SPEEDUP";
constexpr size_t kHeadBytes = 127;

int OpenReadOnly(const char* path, int flags, mode_t mode) { return real_open64(path, flags, mode); }

// The value of name: the first entry of envp that carries it, else the
// process's own.
const char* LookUp(char* const* envp, const char* name) {
  size_t length = strlen(name);
  for (char* const* e = envp; e && *e; ++e) {
    if (strncmp(*e, name, length) == 0 && (*e)[length] == '=') return *e + length + 1;
  }
  return GetEnv(name);
}

// cp's replacement, when it applies to the translated path.
const char* CpReplacement(AlternateFS* context, const std::string& translated,
                          char* const* envp, ExecVectors& vectors) {
  const char* speedup = LookUp(envp, kCpSpeedup);
  if (speedup && speedup[0] == '/') {
    SetCpReplacementPath(speedup);
    speedup = "1";
  }
  if (speedup && strcmp(speedup, "1") != 0) return nullptr;
  if (translated != "/bin/cp" && translated != "/usr/bin/cp" && translated != "/usr/local/bin/cp")
    return nullptr;
  std::string replacement = CpReplacementPath();
  int saved = errno;
  bool usable = tavo::AccessBody(context, replacement.c_str(), X_OK) == 0;
  errno = saved;
  if (!usable) return nullptr;
  vectors.texts.push_back(std::move(replacement));
  return vectors.texts.back().c_str();
}

// The path's translation as an owned string.
std::string Translate(AlternateFS* context, const char* path) {
  TranslatedPathHolder t(context->TranslatePathNoFdLink(path, 0));
  return t.get().path ? t.get().path : path;
}

// A regular file with an execute bit on the local file system.
bool ExecutableLocally(const char* path) {
  struct stat st;
  return real_stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

// A program found through the PATH list, tried as the exec would.
std::string SearchPath(AlternateFS* context, const char* name) {
  const char* list = GetEnv("PATH");
  std::string entries = list ? list : "/usr/local/bin:/bin:/usr/bin";
  size_t start = 0;
  while (start <= entries.size()) {
    size_t end = entries.find(':', start);
    if (end == std::string::npos) end = entries.size();
    std::string entry = entries.substr(start, end - start);
    start = end + 1;
    char candidate[4096];
    int length = snprintf(candidate, sizeof candidate, "%s/%s", entry.c_str(), name);
    if (length < 0 || size_t(length) >= sizeof candidate) continue;
    if (tavo::AccessBody(context, candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// Whether the file at fd (size bytes) is a Go or statically linked program.
bool GoOrStatic(AlternateFS* context, int fd, uint64_t size) {
  auto read = [context, fd](void* buffer, size_t count, uint64_t offset) {
    return tavo::PreadBody(context, fd, buffer, count, static_cast<int64_t>(offset)) ==
           static_cast<ssize_t>(count);
  };
  ProgramHeaderVerdict verdict = CheckProgramHeaders(read, size);
  return verdict == ProgramHeaderVerdict::kGo || verdict == ProgramHeaderVerdict::kStatic;
}

// Closes the descriptor on every way out.
struct Descriptor {
  AlternateFS* context;
  int fd = -1;
  ~Descriptor() { Close(); }
  void Close() {
    if (fd < 0) return;
    int saved = errno;
    (void)tavo::CloseBody(context, fd);
    errno = saved;
    fd = -1;
  }
};

// The launcher path in tavo-static while the trap filter is in force.
const char* LauncherOnlyTarget(AlternateFS* context, const char* path, char* const** argv,
                               ExecVectors& vectors) {
  // A program that executes itself again runs under the launcher again.
  bool self = strcmp(path, "/proc/self/exe") == 0 && LauncherProgramPath();
  const char* patchAll = GetEnv("TAVO_PATCH_ALL");
  if (!self && (!patchAll || strcmp(patchAll, "1") != 0)) return path;
  const char* program = self ? LauncherProgramPath() : path;
  // The exec fails as the kernel's would for a program that is not there
  // or may not run: the launcher would start and fail only then, and a
  // PATH search (which tries each folder in turn) would end at its first.
  struct stat64 st;
  if (!self) {
    if (tavo::Xstat64Body(context, 1, program, &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode) || tavo::AccessBody(context, program, X_OK) != 0) {
      errno = EACCES;
      return nullptr;
    }
  } else if (stat64(program, &st) != 0) {
    st.st_mode = 0;
  }
  if (st.st_mode & (S_ISUID | S_ISGID)) {
    errno = EPERM;
    return nullptr;
  }
  return BuildLauncherArgv(argv, vectors, program, program, "/proc/self/exe", nullptr, nullptr);
}

}  // namespace

const char* ResolveExecTarget(AlternateFS* context, const char* path, char* const** argv,
                              ExecVectors& vectors, bool searchPath, char* const* envp) {
  if (!context || context->Settings().passThrough != 0) return path;
  // In tavo-static under TAVO_PATCH_ALL=1 the trap filter ends any program
  // that is not under the launcher: every exec goes through it, and a
  // set-UID or set-GID program fails with EPERM (no-new-privileges would
  // drop its rights).
  if (InStaticLauncher && !searchPath) {
    const char* target = LauncherOnlyTarget(context, path, argv, vectors);
    if (target != path) return target;
  }
  GlobalOptions& options = context->Settings();
  std::string translated = Translate(context, path);
  if (const char* cp = CpReplacement(context, translated, envp, vectors)) return cp;
  if (options.cloudRootOverMode != 0 && options.cloudRootOverMode != 9) return path;

  const bool local = options.cloudRootOverMode == 0 && ExecutableLocally(path);
  std::string program = local ? path : translated;
  if (searchPath && (!strchr(path, '/') || tavo::AccessBody(context, path, F_OK) != 0)) {
    program = SearchPath(context, path);
    if (program.empty()) return path;
    translated = Translate(context, program.c_str());
  }
  const char* patchAll = GetEnv("TAVO_PATCH_ALL");
  const bool everyProgram = patchAll && strtol(patchAll, nullptr, 10) != 0;
  const bool inCloud = !local && !context->MatchCloudPath(program.c_str(), false);
  const std::string& launcher = StaticLauncherPath();
  const bool launcherKnown = !launcher.empty();
  // Nothing below can reroute a local program while no launcher is known:
  // the common case opens no file.
  if (!launcherKnown && !inCloud) return path;

  Descriptor file{context};
  file.fd = tavo::OpenBody(context, OpenReadOnly, program.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (file.fd < 0) return path;
  struct stat64 st;
  if (tavo::Fxstat64Body(context, 1, file.fd, &st) != 0) return path;
  if (st.st_mode & (S_ISUID | S_ISGID)) return path;
  if (inCloud && tavo::FaccessatBody(context, file.fd, "", X_OK, AT_EMPTY_PATH) != 0) {
    errno = EACCES;
    return nullptr;
  }
  char head[kHeadBytes + 1] = {};
  if (tavo::PreadBody(context, file.fd, head, kHeadBytes, 0) < 0) return path;

  bool viaLauncher = launcherKnown && (inCloud || everyProgram);
  Shebang script = ParseShebang(head, kHeadBytes);
  if (script.present) {
    if (script.interpreter.empty()) return path;
    program = script.interpreter;
    viaLauncher = launcherKnown &&
                  ((local || everyProgram) ? everyProgram
                                           : !context->MatchCloudPath(program.c_str(), false));
    file.Close();
  }
  if (launcherKnown && options.staticPrograms && !viaLauncher &&
      !IsExecPassThroughProgram(program.c_str())) {
    if (file.fd < 0) {
      file.fd = tavo::OpenBody(context, OpenReadOnly, program.c_str(), O_RDONLY | O_CLOEXEC, 0);
      if (file.fd < 0 || tavo::Fxstat64Body(context, 1, file.fd, &st) != 0) return path;
    }
    viaLauncher = GoOrStatic(context, file.fd, static_cast<uint64_t>(st.st_size));
  }
  file.Close();
  if (!viaLauncher && !inCloud) return path;

  const char* interpreter = script.present ? script.interpreter.c_str() : nullptr;
  const char* argument = script.hasArgument ? script.argument.c_str() : nullptr;
  if (interpreter) {
    vectors.texts.push_back(script.interpreter);
    interpreter = vectors.texts.back().c_str();
    if (argument) {
      vectors.texts.push_back(script.argument);
      argument = vectors.texts.back().c_str();
    }
  }
  if (viaLauncher) {
    const char* first = *argv ? (*argv)[0] : nullptr;
    if (first && launcher == first) {
      const char* second = (*argv)[1];
      CloudLogPrintf(LOG_WARNING,
                     "Voracor binary is already injected into path before name %s - this may "
                     "happen when debugging?",
                     second ? second : "<ERROR: no actual program name?>");
      return path;
    }
    ClientFS* fs = nullptr;
    std::string selected = context->SelectClientFSForOp(translated.c_str(), kSelFollow,
                                                        options.uriMode, options.cloud != 0, &fs);
    const std::string& forLauncher = selected.empty() ? translated : selected;
    return BuildLauncherArgv(argv, vectors, path, forLauncher.c_str(), launcher, interpreter,
                             argument);
  }
  // A cloud program without a launcher: the kernel cannot read it, so only
  // a "#!" line lets it run, through its interpreter.
  if (!interpreter) {
    errno = ENOEXEC;
    return nullptr;
  }
  return BuildLauncherArgv(argv, vectors, path, translated.c_str(), std::string(), interpreter,
                           argument);
}
