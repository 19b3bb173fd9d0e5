// Mode and owner changes. Cloud paths, our descriptors and failed local
// attempts go to AlternateFS::Chmod and AlternateFS::Chown, which record
// the change in the object's metadata after the permission walk.
// Each body takes the context that serves the call (null: straight to the
// C library) and answers as the C library does, setting errno itself.
#pragma once

#include <sys/types.h>

class AlternateFS;

namespace tavo {

int ChmodBody(AlternateFS* ctx, const char* path, mode_t mode);
int LchmodBody(AlternateFS* ctx, const char* path, mode_t mode);
int FchmodBody(AlternateFS* ctx, int fd, mode_t mode);
int FchmodatBody(AlternateFS* ctx, int dirfd, const char* path, mode_t mode, int flags);
int ChownBody(AlternateFS* ctx, const char* path, uid_t uid, gid_t gid);
int Chown32Body(AlternateFS* ctx, const char* path, uid_t uid, gid_t gid);
int LchownBody(AlternateFS* ctx, const char* path, uid_t uid, gid_t gid);
int Lchown32Body(AlternateFS* ctx, const char* path, uid_t uid, gid_t gid);
int FchownBody(AlternateFS* ctx, int fd, uid_t uid, gid_t gid);
int Fchown32Body(AlternateFS* ctx, int fd, uid_t uid, gid_t gid);
int FchownatBody(AlternateFS* ctx, int dirfd, const char* path, uid_t uid, gid_t gid, int flags);

}  // namespace tavo
