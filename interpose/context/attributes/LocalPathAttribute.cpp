/*
 * Answers one extended attribute with the queried path's own text when that path belongs to a
 * mount root, and reads the same attribute back from a real folder through the C library.
 */
#include "interpose/context/attributes/LocalPathAttribute.h"

#include <cerrno>
#include <cstring>

#include "common/EnvMap.h"
#include "interpose/context/AlternateFS.h"
#include "libc/RealFunctions.h"

const std::string& MountSubdirPrefix() {
  static const std::string prefix = [] {
    const char* v = GetEnv("QK_MOUNTSUBDIR");
    std::string p = v ? v : "";
    if (!p.empty() && p.back() == '/') p.pop_back();
    return p;
  }();
  return prefix;
}

ssize_t LocalPathAttribute(AlternateFS& context, const char* path, const char* name, void* value,
                           size_t size, const std::string& mountSubdir) {
  if (!path || !name || std::strcmp(name, kLocalPathAttribute) != 0) return kNotHandled;
  std::string p = path;
  // The "/" in the comparison keeps siblings out: "/m/a" covers "/m/a/x" but not "/m/ab".
  bool root = context.IsCloudRootPath(p) ||
              (!mountSubdir.empty() &&
               (p == mountSubdir || p.compare(0, mountSubdir.size() + 1, mountSubdir + "/") == 0));
  if (!root) return kNotHandled;
  if (size == 0) return ssize_t(p.size() + 1);
  // Strictly less leaves room for the NUL: a 10-character path needs size 11.
  if (p.size() < size) {
    std::memcpy(value, p.c_str(), p.size() + 1);
    return ssize_t(p.size());
  }
  errno = E2BIG;
  return -1;
}

std::string ReadLocalPathAttribute(const std::string& folder) {
  char value[4096];
  ssize_t n = real_getxattr(folder.c_str(), kLocalPathAttribute, value, sizeof value);
  if (n <= 0 || n > 4095) return {};
  return std::string(value, static_cast<size_t>(n));
}
