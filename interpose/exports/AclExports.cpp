// The libacl queries of whether a file carries an extended ACL. For cloud
// paths and our descriptors the answer comes from the attribute list: 1
// when it names an access or default ACL, 0 when not.
#include <errno.h>
#include <string.h>

#include <vector>

#include "interpose/bodies/attributes/AclBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT int acl_extended_file(const char* path) try {
  return AclExtendedFileBody(ServingContext(), path);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int acl_extended_file_nofollow(const char* path) try {
  return AclExtendedFileNofollowBody(ServingContext(), path);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int acl_extended_fd(int fd) try { return AclExtendedFdBody(ServingContext(), fd); } TAVO_EXPORT_BOUNDARY(-1)
