// The libattr calls that programs use on paths: attr_get and attr_list are
// answered by the context for cloud paths and failed local attempts;
// attr_copy_file and attr_copy_fd copy nothing when either side is served
// by a cloud back end (cloud attributes travel with the copied object).
#include <errno.h>

#include <string>

#include "interpose/bodies/attributes/AttributeLibraryBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT int attr_get(const char* path, const char* name, char* value, int* valuelength,
                         int flags) try {
  return AttrGetBody(ServingContext(), path, name, value, valuelength, flags);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int attr_list(const char* path, char* buffer, const int size, int flags,
                          struct attrlist_cursor* cursor) try {
  return AttrListBody(ServingContext(), path, buffer, size, flags, cursor);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int attr_copy_file(const char* src, const char* dst,
                               int (*check)(const char*, struct error_context*),
                               struct error_context* ectx) try {
  return AttrCopyFileBody(ServingContext(), src, dst, check, ectx);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int attr_copy_fd(const char* srcPath, int srcFd, const char* dstPath, int dstFd,
                             int (*check)(const char*, struct error_context*),
                             struct error_context* ectx) try {
  return AttrCopyFdBody(ServingContext(), srcPath, srcFd, dstPath, dstFd, check, ectx);
} TAVO_EXPORT_BOUNDARY(-1)
