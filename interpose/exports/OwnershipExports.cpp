// Mode and owner changes. Cloud paths, our descriptors and failed local
// attempts go to AlternateFS::Chmod and AlternateFS::Chown, which record
// the change in the object's metadata after the permission walk.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interpose/bodies/attributes/OwnershipBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT int chmod(const char* path, mode_t mode) try {
  return ChmodBody(ServingContext(), path, mode);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int lchmod(const char* path, mode_t mode) try {
  return LchmodBody(ServingContext(), path, mode);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fchmod(int fd, mode_t mode) try { return FchmodBody(ServingContext(), fd, mode); } TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fchmodat(int dirfd, const char* path, mode_t mode, int flags) try {
  return FchmodatBody(ServingContext(), dirfd, path, mode, flags);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int chown(const char* path, uid_t uid, gid_t gid) try {
  return ChownBody(ServingContext(), path, uid, gid);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int chown32(const char* path, uid_t uid, gid_t gid) try {
  return Chown32Body(ServingContext(), path, uid, gid);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int lchown(const char* path, uid_t uid, gid_t gid) try {
  return LchownBody(ServingContext(), path, uid, gid);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int lchown32(const char* path, uid_t uid, gid_t gid) try {
  return Lchown32Body(ServingContext(), path, uid, gid);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fchown(int fd, uid_t uid, gid_t gid) try {
  return FchownBody(ServingContext(), fd, uid, gid);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fchown32(int fd, uid_t uid, gid_t gid) try {
  return Fchown32Body(ServingContext(), fd, uid, gid);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) try {
  return FchownatBody(ServingContext(), dirfd, path, uid, gid, flags);
} TAVO_EXPORT_BOUNDARY(-1)
