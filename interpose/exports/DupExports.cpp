// dup, dup2 and dup3 (DupBodies.h).
#include "interpose/bodies/descriptors/DupBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT int dup(int fd) try { return DupBody(GetAlternateFS(), fd); } TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int dup2(int fd, int fd2) try { return Dup2Body(GetAlternateFS(), fd, fd2); } TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int dup3(int fd, int fd2, int flags) try {
  return Dup3Body(GetAlternateFS(), fd, fd2, flags);
} TAVO_EXPORT_BOUNDARY(-1)
