#include "common/EnvMapExports.h"

#include <errno.h>
#include <sys/auxv.h>

#include <cstring>
#include <optional>
#include <string>

#include "common/EnvHooks.h"
#include "common/EnvMap.h"
#include "common/EnvMapCallers.h"
#include "libc/RealFunctions.h"

namespace {

constexpr const char* kOptionsName = "TAVO_OPTIONS";
constexpr const char* kPreloadName = "LD_PRELOAD";

// The C library rejects these with EINVAL; nothing is recorded for them.
bool ValidName(const char* name) { return name && *name && !strchr(name, '='); }

bool IsDebugName(const EnvHooks* hooks, const char* name) {
  return hooks && hooks->isDebugEnvName && hooks->isDebugEnvName(name);
}

std::optional<std::string> RealValue(const char* name) {
  const char* value = real_getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The map follows what the C library ended with: with overwrite 0 an
// existing variable keeps its value, and so does its entry.
void MirrorSet(const char* name, int overwrite) {
  GetEnvMap().Set(name, real_getenv(name), overwrite ? kEnvByProgram | kEnvMayReplace : kEnvByProgram);
}

int ProgramSetenv(const char* name, const char* value, int overwrite) {
  std::optional<std::string> oldPreload;
  bool isPreload = strcmp(name, kPreloadName) == 0;
  if (isPreload) oldPreload = RealValue(name);
  int rc = real_setenv(name, value, overwrite);
  if (rc != 0) return rc;
  int saved = errno;
  MirrorSet(name, overwrite);
  const EnvHooks* hooks = GetEnvHooks();
  if (strcmp(name, kOptionsName) == 0 && hooks && hooks->applyOptionsText) {
    // The parser may ask for a different environment value (reset and
    // delta modes) so that started programs inherit the effective options.
    std::string text = hooks->applyOptionsText(value);
    if (!text.empty() && text != value && real_setenv(name, text.c_str(), overwrite) == 0) {
      MirrorSet(name, overwrite);
    }
  }
  if (IsDebugName(hooks, name) && hooks->onEnvChanged) hooks->onEnvChanged(name, value);
  if (isPreload && oldPreload) {
    std::optional<std::string> now = RealValue(name);
    if (now != oldPreload) {
      real_fprintf(stderr, "WARNING tavo: LD_PRELOAD was overidden from [%s] to [%s]\n",
                   oldPreload->c_str(), now ? now->c_str() : "");
    }
  }
  errno = saved;
  return 0;
}

int ProgramUnsetenv(const char* name) {
  bool isPreload = strcmp(name, kPreloadName) == 0;
  bool hadPreload = isPreload && real_getenv(name);
  int rc = real_unsetenv(name);
  if (rc != 0) return rc;
  int saved = errno;
  GetEnvMap().Unset(name, kEnvByProgram);
  const EnvHooks* hooks = GetEnvHooks();
  if (strcmp(name, kOptionsName) == 0 && hooks && hooks->reloadFromEnvironment) {
    hooks->reloadFromEnvironment(nullptr);
  }
  if (IsDebugName(hooks, name) && hooks->onEnvChanged) hooks->onEnvChanged(name, nullptr);
  int passThrough = hooks && hooks->passThrough ? hooks->passThrough() : 0;
  if (hadPreload && passThrough != 2) real_fprintf(stderr, "WARNING tavo: LD_PRELOAD was unset\n");
  errno = saved;
  return 0;
}

}  // namespace

char* EnvExportGetenv(const char* name, const void* caller) {
  if (!name) return real_getenv(name);
  try {
    if (IsLibraryCaller(caller)) return const_cast<char*>(GetEnv(name));
  } catch (...) {
    // Out of memory while building the map: the C library still answers.
  }
  return real_getenv(name);
}

char* EnvExportSecureGetenv(const char* name, const void* caller) {
  if (!name) return real_secure_getenv(name);
  try {
    if (IsLibraryCaller(caller)) return getauxval(AT_SECURE) ? nullptr : const_cast<char*>(GetEnv(name));
  } catch (...) {
    // As in getenv: fall back to the C library.
  }
  return real_secure_getenv(name);
}

int EnvExportSetenv(const char* name, const char* value, int overwrite, const void* caller) {
  if (!ValidName(name) || !value) return real_setenv(name, value, overwrite);
  try {
    if (IsLibraryCaller(caller)) return SetEnvIfLoaded(name, value, overwrite);
    return ProgramSetenv(name, value, overwrite);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

int EnvExportUnsetenv(const char* name, const void* caller) {
  if (!ValidName(name)) return real_unsetenv(name);
  try {
    if (IsLibraryCaller(caller)) return UnsetEnvIfLoaded(name);
    return ProgramUnsetenv(name);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

int EnvExportPutenv(char* string) {
  int rc = real_putenv(string);
  if (rc != 0 || !string) return rc;
  const char* eq = strchr(string, '=');
  if (!eq || eq == string) return rc;  // a text without '=' is not recorded
  int saved = errno;
  try {
    std::string name(string, eq - string);
    GetEnvMap().Set(name, eq + 1, kEnvByProgram | kEnvMayReplace);
    const EnvHooks* hooks = GetEnvHooks();
    if (name == kOptionsName && hooks && hooks->applyOptionsText) {
      // The entry is the program's own string in environ; the parser's
      // replacement text is not written back over it.
      (void)hooks->applyOptionsText(eq + 1);
    }
  } catch (...) {
    // The C library's putenv succeeded; the program gets its answer.
  }
  errno = saved;
  return rc;
}

int EnvExportClearenv() {
  int rc = real_clearenv();
  int saved = errno;
  const EnvHooks* hooks = GetEnvHooks();
  try {
    if (hooks && hooks->reloadFromEnvironment) hooks->reloadFromEnvironment(nullptr);
  } catch (...) {
    // Options stay as they were; the C library's answer stands.
  }
  errno = saved;
  return rc;
}
