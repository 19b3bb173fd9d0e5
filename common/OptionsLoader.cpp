// Loading the options from the environment, the environment hooks and the
// per-program selection.
#include <cstring>

#include "common/EnvMap.h"
#include "common/GlobalOptions.h"
#include "common/OptionHooks.h"
#include "common/OptionReaders.h"
#include "common/OptionsEnv.h"
#include "libc/RealFunctions.h"

namespace {

bool Is(const char* name, const char* want) { return name && strcmp(name, want) == 0; }

void ApplyInheritedCwd(GlobalOptions& rec, const char* text) {
  if (rec.detached) return;
  if (auto hook = GetOptionHooks().applyInheritedCwd) hook(text);
}

// TAVO_DEBUG and TAVO_MOUNT.
void ApplyDebugAndMount(GlobalOptions& rec, bool verbose) {
  if (const char* debug = GetEnv("TAVO_DEBUG")) GlobalOptions::ApplyDebugText(debug, rec, verbose);
  if (GetEnv("TAVO_MOUNT")) rec.mountMode = 1;
}

// __TAVO_PWD__, or the real working directory again when it is unset.
void ApplyCwdFromEnv(GlobalOptions& rec) {
  const char* cwd = GetEnv("__TAVO_PWD__");
  ApplyInheritedCwd(rec, cwd ? cwd : "");
}

void ApplyDebugMountAndCwd(GlobalOptions& rec, bool verbose) {
  ApplyDebugAndMount(rec, verbose);
  ApplyCwdFromEnv(rec);
}

// The program's path for the per-program selection: the short name when it
// is a path, else where /proc/self/exe points. Empty when unknown.
std::string ProgramPath() {
  const char* name = program_invocation_short_name;
  if (name && name[0] == '/') return name;
  char buf[4096];
  const ssize_t n = real_readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Programs in cloudRootOverUnload run without interception while a
// cloud-root override is active.
void SelectProgram(GlobalOptions& rec) {
  if (rec.cloudRootOverMode == 0 || rec.cloudRootOverUnload.empty()) return;
  const std::vector<std::string> entries = SplitColonList(rec.cloudRootOverUnload);
  const std::string path = ProgramPath();
  if (path.empty()) return;
  for (const std::string& entry : entries) {
    if (!entry.empty() && PathMatchesEntry(path, entry)) {
      rec.passThrough = 4;
      return;
    }
  }
}

}  // namespace

bool IsOptionsEnvName(const char* name) { return Is(name, "TAVO_OPTIONS"); }

bool IsDebugEnvName(const char* name) {
  return Is(name, "TAVO_DEBUG") || Is(name, "PWD") || Is(name, "QK_TLS_DEBUG");
}

const char* IsOptionsAssignment(const char* entry) {
  static constexpr char kPrefix[] = "TAVO_OPTIONS=";
  if (!entry || strncmp(entry, kPrefix, sizeof kPrefix - 1) != 0) return nullptr;
  return entry + sizeof kPrefix - 1;
}

bool ApplyOptionsFromEnvVar(GlobalOptions& rec, const char* name, bool verbose) {
  const char* value = GetEnv(name);
  if (!value) return false;
  (void)GlobalOptions::ApplyOptionsText(rec, value, verbose, true, " ");
  return true;
}

GlobalOptions& GlobalOptions::LoadFromEnvironment(GlobalOptions& rec, bool verbose) {
  // Once per process, so that every consumer starts from the defaults.
  static const bool pushed = (PushAllOptionSettings(rec), true);
  (void)pushed;
  // The debug flags first, so that they show the options' parse.
  ApplyDebugAndMount(rec, verbose);
  if (const char* text = GetEnv("TAVO_OPTIONS")) {
    (void)ApplyOptionsText(rec, text, verbose, true, " ");
  } else {
    rec.passThrough = 0;
  }
  // The working directory after the options: an inherited cloud folder
  // needs the schemes and the cloud root that they switch on.
  ApplyCwdFromEnv(rec);
  SelectProgram(rec);
  return rec;
}

void GlobalOptions::ReloadFromEnvironment(GlobalOptions& rec, const char* name) {
  if (name) {
    if (Is(name, "TAVO_DEBUG")) ApplyDebugText(nullptr, rec, false);
    else if (Is(name, "PWD")) ApplyInheritedCwd(rec, nullptr);
    if (!Is(name, "TAVO_OPTIONS")) return;
  } else {
    ApplyDebugMountAndCwd(rec, false);
  }
  // Removing TAVO_OPTIONS takes back an earlier `off`.
  rec.passThrough = 0;
}

void GlobalOptions::OnEnvChanged(GlobalOptions& rec, bool verbose, const char* name,
                                 const char* value) {
  (void)value;  // the map already holds it; read back so that all paths agree
  if (!name || Is(name, "TAVO_DEBUG")) {
    if (const char* debug = GetEnv("TAVO_DEBUG")) ApplyDebugText(debug, rec, verbose);
  }
  if (!name || Is(name, "TAVO_MOUNT")) {
    if (GetEnv("TAVO_MOUNT")) rec.mountMode = 1;
  }
  if (!name || Is(name, "__TAVO_PWD__")) {
    const char* cwd = GetEnv("__TAVO_PWD__");
    ApplyInheritedCwd(rec, cwd ? cwd : "");
  }
}

void GlobalOptions::OnEnvRemoved(GlobalOptions& rec, const char* name) {
  if (Is(name, "TAVO_DEBUG")) ApplyDebugText(nullptr, rec, false);
  else if (Is(name, "PWD")) ApplyInheritedCwd(rec, nullptr);
}
