// A RemoteObjectInfo for a test's object: the key split into the URI's
// prefix and name as the parsers split it, nothing else set.
#pragma once

#include <cstdint>
#include <string>

#include "read/RemoteObjectInfo.h"

namespace tavo::test {

inline RemoteObjectInfo ObjectInfo(const std::string& bucket, const std::string& key, uint64_t size,
                                   uint32_t flags = 0, const std::string& scheme = "s3",
                                   const std::string& name = "") {
  RemoteObjectInfo info;
  info.uri.scheme = scheme;
  info.uri.bucket = bucket;
  size_t slash = key.rfind('/');
  info.uri.prefix = slash == std::string::npos ? "/" : key.substr(0, slash + 1);
  info.uri.name = slash == std::string::npos ? key : key.substr(slash + 1);
  info.size = size;
  info.flags = flags;
  info.name = name;
  return info;
}

}  // namespace tavo::test
