// Access checks. The C library answers first; when it refuses, the
// context computes the answer from the stat record of the path (cloud
// objects keep their owner, group and mode in their metadata).
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "interpose/bodies/attributes/AccessBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT int access(const char* path, int mode) try {
  return AccessBody(ServingContext(), path, mode);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int eaccess(const char* path, int mode) try {
  return EaccessBody(ServingContext(), path, mode);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int euidaccess(const char* path, int mode) try { return eaccess(path, mode); } TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int faccessat(int dirfd, const char* path, int mode, int flags) try {
  return FaccessatBody(ServingContext(), dirfd, path, mode, flags);
} TAVO_EXPORT_BOUNDARY(-1)
