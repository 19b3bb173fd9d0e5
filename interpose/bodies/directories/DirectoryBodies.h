// The directory-stream family. While interception is on every stream is
// served from the context's listings (DirectoryStreams): a local directory
// read once through the real stream, a cloud directory or the virtual root
// through the back ends. The scandir family collects with the program's
// own allocator so the program frees the result with free.
// Each body takes the context that serves the call (null: straight to the
// C library) and answers as the C library does, setting errno itself.
#pragma once

#include <dirent.h>

#include "interpose/context/directories/ScandirCollect.h"

class AlternateFS;

namespace tavo {

DIR* OpendirBody(AlternateFS* context, const char* path);
DIR* FdopendirBody(AlternateFS* context, int fd);
struct dirent* ReaddirBody(AlternateFS* context, DIR* dir);
struct dirent64* Readdir64Body(AlternateFS* context, DIR* dir);
int ReaddirRBody(AlternateFS* context, DIR* dir, struct dirent* entry, struct dirent** result);
int Readdir64RBody(AlternateFS* context, DIR* dir, struct dirent64* entry,
                   struct dirent64** result);
void RewinddirBody(AlternateFS* context, DIR* dir) noexcept;
void SeekdirBody(AlternateFS* context, DIR* dir, long location) noexcept;
long TelldirBody(AlternateFS* context, DIR* dir) noexcept;
int DirfdBody(AlternateFS* context, DIR* dir) noexcept;
int ClosedirBody(AlternateFS* context, DIR* dir);
int ScandirBody(AlternateFS* context, const char* path, struct dirent*** list, ScandirFilter filter,
                ScandirCompare compare);
int Scandir64Body(AlternateFS* context, const char* path, struct dirent64*** list,
                  Scandir64Filter filter, Scandir64Compare compare);
int ScandiratBody(AlternateFS* context, int dirfd, const char* path, struct dirent*** list,
                  ScandirFilter filter, ScandirCompare compare);
int Scandirat64Body(AlternateFS* context, int dirfd, const char* path, struct dirent64*** list,
                    Scandir64Filter filter, Scandir64Compare compare);

}  // namespace tavo
