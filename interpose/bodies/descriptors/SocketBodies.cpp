#include "interpose/bodies/descriptors/SocketBodies.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/un.h>

#include <string>

#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/PointerArgs.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

using RealCall = int (*)(int, const struct sockaddr*, socklen_t);

int WithLocalName(AlternateFS* context, RealCall real, int fd, const struct sockaddr* address,
                  socklen_t length) {
  context = Serving(context);
  constexpr size_t kNameAt = offsetof(struct sockaddr_un, sun_path);
  if (!context || IsNull(address) || length <= kNameAt || length > sizeof(struct sockaddr_un)) {
    return real(fd, address, length);
  }
  if (!ProbeReadableRange(address, length)) return FailWith(EFAULT);
  const auto* local = reinterpret_cast<const struct sockaddr_un*>(address);
  if (local->sun_family != AF_UNIX || local->sun_path[0] == '\0') return real(fd, address, length);
  std::string name(local->sun_path, strnlen(local->sun_path, length - kNameAt));
  if (NamesCloudObject(*context, kAtFdCwd, name.c_str())) return FailWith(EOPNOTSUPP);
  return real(fd, address, length);
}

}  // namespace

int BindBody(AlternateFS* context, int fd, const struct sockaddr* address, socklen_t length) {
  return WithLocalName(context, real_bind, fd, address, length);
}

int ConnectBody(AlternateFS* context, int fd, const struct sockaddr* address, socklen_t length) {
  return WithLocalName(context, real_connect, fd, address, length);
}

}  // namespace tavo
