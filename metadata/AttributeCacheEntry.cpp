// Copying attribute entries.
#include "metadata/AttributeCacheEntry.h"

AttributeCacheEntry& AttributeCacheEntry::operator=(const AttributeCacheEntry& other) {
  if (this == &other) return *this;
  const int32_t ownMode = mode;
  AttributeCacheFields::operator=(other);
  // An unset mode (-1) has no type bits to keep.
  const int32_t typeBits = ownMode == -1 ? 0 : (ownMode & ~07777);
  mode = other.mode == -1 ? -1 : (other.mode & 07777) | typeBits;
  return *this;
}
