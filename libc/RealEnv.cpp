// Call-through stubs of the environment. They reach the C library's own
// functions, not preload's environment interposers.
#include <errno.h>
#include <string.h>

#include "libc/RealFunctions.h"
#include "libc/Resolver.h"

using namespace tavo::real;

namespace {

template <typename Fn>
Fn Required(int slot) {
  return reinterpret_cast<Fn>(ResolveRequired(slot));
}

// Before getenv can be reached, the value comes from the process
// environment itself (reading environ calls nothing).
char* EnvironLookup(const char* name) {
  if (!name || !environ) return nullptr;
  size_t n = strlen(name);
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
  return nullptr;
}

}  // namespace

char* real_getenv(const char* name) {
  using Fn = char* (*)(const char*);
  if (auto fn = reinterpret_cast<Fn>(Resolve(kSlot_getenv))) return fn(name);
  return EnvironLookup(name);
}

int real_setenv(const char* name, const char* value, int overwrite) {
  using Fn = int (*)(const char*, const char*, int);
  if (auto fn = Required<Fn>(kSlot_setenv)) return fn(name, value, overwrite);
  errno = ENOSYS;
  return -1;
}

int real_unsetenv(const char* name) {
  using Fn = int (*)(const char*);
  if (auto fn = Required<Fn>(kSlot_unsetenv)) return fn(name);
  errno = ENOSYS;
  return -1;
}

int real_putenv(char* string) {
  using Fn = int (*)(char*);
  if (auto fn = Required<Fn>(kSlot_putenv)) return fn(string);
  errno = ENOSYS;
  return -1;
}

int real_clearenv(void) {
  using Fn = int (*)();
  if (auto fn = Required<Fn>(kSlot_clearenv)) return fn();
  errno = ENOSYS;
  return -1;
}

int SetEnvReal(const char* name, const char* value, int overwrite) {
  return real_setenv(name, value, overwrite);
}
