#include "interpose/exec/ExecEnvironment.h"

#include <string.h>

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "common/EnvMap.h"
#include "common/Folders.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/directories/VirtualCwd.h"
#include "interpose/exec/ProgramLookup.h"
#include "libc/LibcInternals.h"
#include "libc/RealFunctions.h"

std::atomic<bool> vforkInProgress{false};
constinit thread_local char** savedExecEnvironment = nullptr;

namespace {

constexpr char kOptionsName[] = "TAVO_OPTIONS=";
constexpr size_t kOptionsNameLength = sizeof kOptionsName - 1;
constexpr char kPwdName[] = "__TAVO_PWD__";
constexpr char kInheritedPwdEntry[] = "__TAVO_PWD__=";
constexpr char kPwdEntry[] = "PWD=";

bool StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// envp without its LD_PRELOAD entries, in vectors.prepared.
char** EnvWithout(ExecVectors& vectors, char* const* envp, const char* name) {
  std::string prefix = std::string(name) + "=";
  vectors.prepared.clear();
  for (char* const* e = envp; *e; ++e) {
    if (!StartsWith(*e, prefix.c_str())) vectors.prepared.push_back(*e);
  }
  vectors.prepared.push_back(nullptr);
  return vectors.prepared.data();
}

// envp with one LD_PRELOAD, naming the preload library beside the
// launcher, in vectors.prepared; envp itself when there is no library.
char** WithPreloadLibrary(ExecVectors& vectors, char* const* envp) {
  std::string library = GetPreloadLibraryPath();
  if (library.empty()) return const_cast<char**>(envp);
  EnvWithout(vectors, envp, "LD_PRELOAD");
  vectors.texts.push_back("LD_PRELOAD=" + library);
  vectors.prepared.back() = vectors.texts.back().data();
  vectors.prepared.push_back(nullptr);
  return vectors.prepared.data();
}

// Whether path is the launcher that the exec target put in front of a
// program: that program runs under the launcher, which serves its calls.
bool IsLauncherTarget(const char* path) {
  const std::string& launcher = StaticLauncherPath();
  return strcmp(path, "/proc/self/exe") == 0 || (!launcher.empty() && path == launcher);
}

// A shell that changed into "s3://b/d" keeps that text as its logical PWD
// and exports it. Programs prefer PWD to getcwd when both name the same
// directory (git) or walk PWD up to "/" (pyenv's shims), and would join
// names to a URI: a PWD that is not absolute is replaced by the absolute
// form the program inherits in __TAVO_PWD__. An absolute PWD is the
// caller's choice and stays.
void GivePwdTheInheritedForm(ExecVectors& vectors, char** env) {
  if (!env) return;
  char** pwd = nullptr;
  const char* inherited = nullptr;
  for (char** e = env; *e; ++e) {
    if (StartsWith(*e, kPwdEntry)) pwd = e;
    if (StartsWith(*e, kInheritedPwdEntry)) inherited = *e + sizeof kInheritedPwdEntry - 1;
  }
  if (!pwd || !inherited || inherited[0] != '/' || (*pwd)[sizeof kPwdEntry - 1] == '/') return;
  vectors.texts.push_back(kPwdEntry + std::string(inherited));
  *pwd = vectors.texts.back().data();
}

}  // namespace

bool IsExecPassThroughProgram(const char* path) {
  if (!path) return false;
  const char* slash = strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  return StartsWith(base, "libc.so") || strcmp(base, "tavo-creds") == 0 ||
         strcmp(base, "tavomgr") == 0;
}

namespace {
const char* g_launcherProgramPath = nullptr;
}  // namespace

void SetLauncherProgramPath(const char* path) { g_launcherProgramPath = path; }
const char* LauncherProgramPath() { return g_launcherProgramPath; }

const char* BuildLauncherArgv(char* const** argv, ExecVectors& vectors, const char* callerPath,
                              const char* programPath, const std::string& launcher,
                              const char* interpreter, const char* interpreterArg) {
  std::vector<char*>& out = vectors.launcherArgv;
  out.clear();
  auto keep = [&vectors](const char* text) {
    vectors.texts.emplace_back(text);
    return vectors.texts.back().data();
  };
  if (!launcher.empty()) {
    out.push_back(keep(launcher.c_str()));
    out.push_back(interpreter ? const_cast<char*>(interpreter) : keep(programPath));
  }
  if (interpreter) {
    out.push_back(const_cast<char*>(interpreter));
    if (interpreterArg) out.push_back(const_cast<char*>(interpreterArg));
    out.push_back(const_cast<char*>(callerPath));
  }
  char* const* from = *argv;
  if (from && *from && interpreter) ++from;
  for (; from && *from; ++from) out.push_back(*from);
  out.push_back(nullptr);
  *argv = out.data();
  return out[0];
}

void ExportCloudCwdToEnv(AlternateFS* context) {
  if (!context) return;
  EnvMap& map = GetEnvMap();
  std::shared_ptr<const CwdState> cwd = context->Cwd();
  if (!cwd || cwd->cloudCwd.empty()) {
    map.Unset(kPwdName, kEnvByLibrary);
    return;
  }
  if (context->Settings().cloudRootOverMode != 0) {
    // With the cloud-root override the child may find the directory on its
    // own: the directory it starts in translates to the cloud.
    TranslatedPathHolder t(context->TranslatePathNoFdLink(cwd->shownCwd.c_str(), 0));
    if (t.get().RoutedAtOnce()) {
      map.Unset(kPwdName, kEnvByLibrary);
      return;
    }
  }
  const GlobalOptions& settings = context->Settings();
  map.Set(kPwdName, CwdForStartedPrograms(*cwd, settings.cloud != 0, settings.cloudRoot).c_str(),
          kEnvByLibrary);
}

char** BuildStartEnvironment(ExecVectors& vectors, char* const* envp) {
  char** env = GetEnvMap().BuildExecEnvironment(vectors.merged, vectors.strings, envp);
  GivePwdTheInheritedForm(vectors, env);
  return env;
}

char** MergeChildOptions(ExecVectors& vectors, char* const* envp, const std::string& childOptions) {
  std::string value;
  bool found = false;
  long index = -1;
  if (envp && envp == vectors.prepared.data()) {
    for (long i = 0; envp[i]; ++i) {
      if (StartsWith(envp[i], kOptionsName)) {
        value = envp[i] + kOptionsNameLength;
        index = i;
        found = true;
      }
    }
  } else {
    char* const* source = envp ? envp : GetEnviron();
    if (!source) return nullptr;
    vectors.prepared.clear();
    for (char* const* e = source; *e; ++e) {
      if (StartsWith(*e, kOptionsName)) {
        value = *e + kOptionsNameLength;
        found = true;
        // One entry only: the rebuilt one replaces it below.
        continue;
      }
      vectors.prepared.push_back(*e);
    }
    vectors.prepared.push_back(nullptr);
  }
  if (!found) {
    const char* own = GetEnvMap().Get("TAVO_OPTIONS");
    if (!own) return const_cast<char**>(envp);
    value = own;
  }
  if (value.empty() && childOptions.empty()) return const_cast<char**>(envp);
  vectors.texts.push_back(kOptionsName + value + childOptions);
  char* entry = vectors.texts.back().data();
  if (index >= 0) {
    vectors.prepared[static_cast<size_t>(index)] = entry;
  } else {
    if (vectors.prepared.empty() || vectors.prepared.back() != nullptr)
      vectors.prepared.push_back(nullptr);
    vectors.prepared.back() = entry;
    vectors.prepared.push_back(nullptr);
  }
  return vectors.prepared.data();
}

char** PrepareExecEnvironment(AlternateFS* context, const char* path, char* const* envp,
                              ExecVectors& vectors, int kind, bool strip, StartKind start) {
  if (!context) return const_cast<char**>(envp);
  GlobalOptions& options = context->Settings();
  char* const* env = envp ? envp : GetEnviron();
  bool dropPreload = strip;
  // The launcher gives its programs the preload library itself.
  if (!strip && !InStaticLauncher && options.skip32Bit != 0 &&
      (options.traceStatic & (kTraceStaticIntercept | kTraceStaticDlang)) &&
      !ExecNameIsLdPreloadeable::IsPreloadable(path, -1, kind)) {
    dropPreload = true;
  }
  if (dropPreload) {
    if (env) env = EnvWithout(vectors, env, "LD_PRELOAD");
    if (options.skip32Bit >= 2) {
      real_fprintf(stderr, "Disabling tavo LD_PRELOAD before starting incompatible %s\n", path);
    }
  } else if (InStaticLauncher && env && !IsLauncherTarget(path) &&
             !(options.skip32Bit != 0 &&
               (options.traceStatic & (kTraceStaticIntercept | kTraceStaticDlang)))) {
    // A program the launcher's program starts outside the launcher (a
    // dynamic one, while no trap filter routes every exec) serves its
    // cloud paths through the preload library, as under an intercepted
    // dynamic parent.
    env = WithPreloadLibrary(vectors, env);
  }
  char** result = MergeChildOptions(vectors, env, context->GetChildOptionsString());
  if ((options.traceStatic & kTraceStaticReport) && !strip)
    (void)ReportStaticProgram(path, -1, kind, options.staticSkip);
  context->PrepareForExec(vforkInProgress.load(), start == StartKind::kSpawn);
  (void)context->ExportHandlesForExec(envp);
  return result;
}

char** CopyEnviron() {
  char** source = GetEnviron();
  size_t count = 0;
  size_t bytes = 0;
  for (; source && source[count]; ++count) bytes += strlen(source[count]) + 1;
  // One block, the pointers first and the texts behind them: vfork copies
  // the environment at every start of a program, and one allocation
  // instead of one per variable keeps that cheap.
  const size_t pointers = (count + 1) * sizeof(char*);
  auto** copy = static_cast<char**>(__libc_malloc(pointers + bytes));
  if (!copy) return nullptr;
  char* text = reinterpret_cast<char*>(copy) + pointers;
  char* const end = text + bytes;
  for (size_t i = 0; i < count; ++i) {
    // Bounded by what the first pass measured, a byte kept for each text
    // still to come: another thread's setenv may have replaced one since.
    size_t length = strnlen(source[i], size_t(end - text) - (count - i));
    memcpy(text, source[i], length);
    text[length] = '\0';
    copy[i] = text;
    text += length + 1;
  }
  copy[count] = nullptr;
  return copy;
}

void FreeEnvironCopy(char** copy) { __libc_free(copy); }
