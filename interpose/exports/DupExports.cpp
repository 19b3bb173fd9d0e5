// dup, dup2 and dup3 (DupBodies.h).
#include "interpose/bodies/descriptors/DupBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT int dup(int fd) noexcept { return DupBody(GetAlternateFS(), fd); }
TAVO_EXPORT int dup2(int fd, int fd2) noexcept { return Dup2Body(GetAlternateFS(), fd, fd2); }
TAVO_EXPORT int dup3(int fd, int fd2, int flags) noexcept {
  return Dup3Body(GetAlternateFS(), fd, fd2, flags);
}
