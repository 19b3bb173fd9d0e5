// Socket exports whose address may be a path, over SocketBodies.h.
#include "interpose/bodies/descriptors/SocketBodies.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT int bind(int fd, const struct sockaddr* address, socklen_t length) try {
  return BindBody(ServingContext(), fd, address, length);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int connect(int fd, const struct sockaddr* address, socklen_t length) try {
  return ConnectBody(ServingContext(), fd, address, length);
} TAVO_EXPORT_BOUNDARY(-1)
