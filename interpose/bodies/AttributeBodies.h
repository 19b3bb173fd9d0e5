// The listxattr body, which the ACL queries use to read attribute lists
// with the same routing as the program's own listxattr calls.
#pragma once

#include <sys/types.h>

// follow: listxattr (true) or llistxattr (false).
[[nodiscard]] ssize_t ListxattrBody(const char* path, char* list, size_t size, bool follow);
