// bind and connect. The name of a local (AF_UNIX) socket is a path: one
// that resolves into a cloud folder (a relative one against the virtual
// working directory), which cannot hold a socket, answers EOPNOTSUPP.
// Local names, other families and abstract names pass through unchanged.
#pragma once

#include <sys/socket.h>

#include "interpose/context/AlternateFS.h"

namespace tavo {

int BindBody(AlternateFS* context, int fd, const struct sockaddr* address, socklen_t length);
int ConnectBody(AlternateFS* context, int fd, const struct sockaddr* address, socklen_t length);

}  // namespace tavo
