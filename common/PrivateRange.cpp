#include "common/PrivateRange.h"

#include <errno.h>
#include <fcntl.h>

#include "libc/RealFunctions.h"

int MoveToPrivateRange(int fd) {
  if (fd < 0 || fd >= kPrivateFdFloor) return fd;
  int saved = errno;
  int high = real_fcntl(fd, F_DUPFD_CLOEXEC, kPrivateFdFloor);
  if (high >= 0) real_close(fd);
  errno = saved;
  return high >= 0 ? high : fd;
}

namespace {
constinit thread_local int t_privateOpens [[gnu::tls_model("initial-exec")]] = 0;
}  // namespace

PrivateOpensScope::PrivateOpensScope() { ++t_privateOpens; }
PrivateOpensScope::~PrivateOpensScope() { --t_privateOpens; }
bool PrivateOpensScope::Active() { return t_privateOpens > 0; }
