// The libattr calls that programs use on paths: attr_get and attr_list are
// answered by the context for cloud paths and failed local attempts;
// attr_copy_file and attr_copy_fd copy nothing when either side is served
// by a cloud back end (cloud attributes travel with the copied object).
// Each body takes the context that serves the call (null: straight to the
// C library) and answers as the C library does, setting errno itself.
#pragma once

#include <sys/types.h>

class AlternateFS;
struct attrlist_cursor;
struct error_context;

namespace tavo {

int AttrGetBody(AlternateFS* ctx, const char* path, const char* name, char* value, int* valuelength,
                int flags);
int AttrListBody(AlternateFS* ctx, const char* path, char* buffer, const int size, int flags,
                 struct attrlist_cursor* cursor);
int AttrCopyFileBody(AlternateFS* ctx, const char* src, const char* dst,
                     int (*check)(const char*, struct error_context*), struct error_context* ectx);
int AttrCopyFdBody(AlternateFS* ctx, const char* srcPath, int srcFd, const char* dstPath, int dstFd,
                   int (*check)(const char*, struct error_context*), struct error_context* ectx);

}  // namespace tavo
