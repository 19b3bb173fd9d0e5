// Canonical paths. Cloud and rewritten paths, and local paths the C
// library cannot resolve, get the context's canonical text (cloud paths in
// their virtual-root form). A result allocated here comes from the C
// library's malloc, since the program releases it with free.
#include <errno.h>
#include <limits.h>
#include <string.h>

#include <string>

#include "interpose/bodies/attributes/RealpathBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT char* realpath(const char* path, char* resolved) try {
  return RealpathBody(ServingContext(), path, resolved);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT char* __realpath_chk(const char* path, char* resolved, size_t resolvedlen) try {
  return RealpathChkBody(ServingContext(), path, resolved, resolvedlen);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT char* canonicalize_file_name(const char* path) try {
  return CanonicalizeFileNameBody(ServingContext(), path);
} TAVO_EXPORT_BOUNDARY(nullptr)
