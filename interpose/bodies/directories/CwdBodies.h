// The working-directory family. The kernel cannot hold a cloud directory
// as the working directory, so chdir and fchdir into one change the
// context's virtual working directory (VirtualCwd) and getcwd and its
// relatives report it; a change into a local directory goes to the real
// call and ends the virtual one.
// Each body takes the context that serves the call (null: straight to the
// C library) and answers as the C library does, setting errno itself.
#pragma once

#include <stddef.h>

class AlternateFS;

namespace tavo {

int ChdirBody(AlternateFS* context, const char* path) noexcept;
int FchdirBody(AlternateFS* context, int fd) noexcept;
char* GetcwdBody(AlternateFS* context, char* buf, size_t size) noexcept;
char* GetwdBody(AlternateFS* context, char* buf) noexcept;
char* GetCurrentDirNameBody(AlternateFS* context) noexcept;
char* GetcwdChkBody(AlternateFS* context, char* buf, size_t size, size_t buflen) noexcept;

}  // namespace tavo
