#include "interpose/ptrace/KernelVersion.h"

#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

uint32_t KernelVersionCodeOf(const char* release) {
  uint32_t parts[3] = {0, 0, 0};
  int found = 0;
  const char* at = release;
  while (found < 3 && at) {
    parts[found++] = static_cast<uint32_t>(atoi(at)) & 0xff;
    at = strchr(at, '.');
    if (at) ++at;
  }
  return parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | (found < 3 ? 0xffu : 0u);
}

uint32_t KernelVersionCode() {
  // A function-local static: a fork child inherits the computed value.
  static const uint32_t code = [] {
    struct utsname name {};
    return uname(&name) == 0 ? KernelVersionCodeOf(name.release) : 0xffu;
  }();
  return code;
}
