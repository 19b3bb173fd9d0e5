// Extended attributes. The C library answers local paths and descriptors
// that are not ours; cloud and rewritten paths, failures other than "no
// such attribute" and our own descriptors go to the context's attribute
// back ends. errno is saved before the local attempt and put back before
// the back end runs, so the program sees the back end's own error. The
// mount roots answer "user.lv.local_path" themselves.
// Each body takes the context that serves the call (null: straight to the
// C library) and answers as the C library does, setting errno itself.
#pragma once

#include <sys/types.h>

class AlternateFS;

namespace tavo {

// listxattr (follow) and llistxattr, which the ACL queries use to read
// attribute lists with the same routing as the program's own calls.
[[nodiscard]] ssize_t ListBody(AlternateFS* ctx, const char* path, char* list, size_t size,
                               bool follow);
ssize_t GetxattrBody(AlternateFS* ctx, const char* path, const char* name, void* value,
                     size_t size);
ssize_t LgetxattrBody(AlternateFS* ctx, const char* path, const char* name, void* value,
                      size_t size);
ssize_t FgetxattrBody(AlternateFS* ctx, int fd, const char* name, void* value, size_t size);
ssize_t ListxattrBody(AlternateFS* ctx, const char* path, char* list, size_t size);
ssize_t LlistxattrBody(AlternateFS* ctx, const char* path, char* list, size_t size);
ssize_t FlistxattrBody(AlternateFS* ctx, int fd, char* list, size_t size);
int RemovexattrBody(AlternateFS* ctx, const char* path, const char* name);
int LremovexattrBody(AlternateFS* ctx, const char* path, const char* name);
int FremovexattrBody(AlternateFS* ctx, int fd, const char* name);
// context: the process's context, served or not (the virtual root's option
// names work while interception is off).
int SetxattrBody(AlternateFS* context, const char* path, const char* name, const void* value,
                 size_t size, int flags);
int LsetxattrBody(AlternateFS* context, const char* path, const char* name, const void* value,
                  size_t size, int flags);
int FsetxattrBody(AlternateFS* ctx, int fd, const char* name, const void* value, size_t size,
                  int flags);

}  // namespace tavo
