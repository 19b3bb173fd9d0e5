// Copying attribute entries.
#include "metadata/AttributeCacheEntry.h"

AttributeCacheEntry& AttributeCacheEntry::operator=(const AttributeCacheEntry& other) {
  if (this == &other) return *this;
  const int32_t ownMode = mode;
  name = other.name;
  changedNs = other.changedNs;
  uid = other.uid;
  gid = other.gid;
  atimeSec = other.atimeSec;
  atimeNsec = other.atimeNsec;
  mtimeSec = other.mtimeSec;
  mtimeNsec = other.mtimeNsec;
  ctimeSec = other.ctimeSec;
  ctimeNsec = other.ctimeNsec;
  // An unset mode (-1) has no type bits to keep.
  const int32_t typeBits = ownMode == -1 ? 0 : (ownMode & ~07777);
  mode = other.mode == -1 ? -1 : (other.mode & 07777) | typeBits;
  path = other.path;
  key = other.key;
  aclHash = other.aclHash;
  defaultAclHash = other.defaultAclHash;
  presence = other.presence;
  writeState = other.writeState;
  cloudMetadataWritten = other.cloudMetadataWritten;
  tracked = other.tracked;
  return *this;
}
