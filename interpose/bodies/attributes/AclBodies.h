// The libacl queries of whether a file carries an extended ACL. For cloud
// paths and our descriptors the answer comes from the attribute list: 1
// when it names an access or default ACL, 0 when not.
// Each body takes the context that serves the call (null: straight to the
// C library) and answers as the C library does, setting errno itself.
#pragma once

class AlternateFS;

namespace tavo {

int AclExtendedFileBody(AlternateFS* ctx, const char* path);
int AclExtendedFileNofollowBody(AlternateFS* ctx, const char* path);
int AclExtendedFdBody(AlternateFS* ctx, int fd);

}  // namespace tavo
