#include "clientfs/RouterPathText.h"

#include <sys/stat.h>

#include <cstring>

#include "common/EnvMap.h"
#include "interpose/runtime/PrivateAlloc.h"
#include "interpose/runtime/RealFunctions.h"

namespace routertext {

namespace {

bool EndsWith(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string RealPath(const std::string& path) {
  char* resolved = real_realpath(path.c_str(), nullptr);
  if (!resolved) return {};
  std::string out(resolved);
  PrivateFree(resolved);
  return out;
}

// Resolves every "/../" from `from` on.
void ResolveParents(std::string& s, size_t from) {
  size_t p = from;
  while ((p = s.find("/../", p)) != std::string::npos) {
    if (p == 0) {
      s.replace(0, 4, "/");
      continue;
    }
    size_t prev = s.rfind('/', p - 1);
    size_t compStart = prev == std::string::npos ? 0 : prev + 1;
    if (s.compare(compStart, p - compStart, "..") == 0) {
      p += 3;  // a ".." component stays
      continue;
    }
    if (prev == std::string::npos)
      s.erase(0, p + 4);
    else
      s.erase(prev, p + 3 - prev);
    p = prev == std::string::npos ? 0 : prev;
  }
}

}  // namespace

int NormalizePath(std::string& path, size_t start) {
  const std::string original = path;
  size_t begin = start;
  if (begin >= path.size() || path[begin] != '/') begin = begin > 0 ? begin - 1 : 0;
  if (start == 1 && (path.size() < 2 || path[1] != '/')) begin = 0;
  if (begin == 0)
    while (path.compare(0, 2, "./") == 0 && path != "./") path.erase(0, 2);
  for (size_t p; (p = path.find("//", begin)) != std::string::npos;) path.erase(p, 1);
  for (size_t p; (p = path.find("/./", begin)) != std::string::npos;) path.erase(p, 2);
  ResolveParents(path, begin);
  if (path.size() >= 2 && EndsWith(path, "/.")) path.erase(path.size() == 2 ? 1 : path.size() - 2);
  if (path.size() >= 3 && EndsWith(path, "/..") && !EndsWith(path, "/../..") && path != "../..") {
    size_t p = path.size() - 3;
    size_t prev = p == 0 ? std::string::npos : path.rfind('/', p - 1);
    if (p == 0)
      path = "/";
    else if (prev == std::string::npos)
      path = ".";
    else
      path.erase(prev == 0 ? 1 : prev);
  }
  if (path == original) return -1;
  size_t i = 0;
  while (i < path.size() && i < original.size() && path[i] == original[i]) ++i;
  return static_cast<int>(i);
}

std::string ResolvePathPartially(const std::string& input) {
  if (input.empty()) return input;
  std::string path = input;
  size_t lead = path.find_first_not_of('/');
  path = "/" + (lead == std::string::npos ? std::string() : path.substr(lead));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string whole = RealPath(path);
  if (!whole.empty()) return whole;
  // The longest prefix that exists, then the rest as text.
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    std::string head = RealPath(path.substr(0, slash));
    if (head.empty()) continue;
    if (head == "/") head.clear();
    std::string out = head + path.substr(slash);
    NormalizePath(out, head.size());
    return out;
  }
  NormalizePath(path);
  return path;
}

std::string MountPointOf(const std::string& path) {
  struct stat st, root;
  if (real_stat(path.c_str(), &st) != 0 || real_stat("/", &root) != 0) return {};
  if (st.st_dev == root.st_dev) return {};
  std::string dir = path;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  while (true) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) break;
    std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
    struct stat pst;
    if (real_stat(parent.c_str(), &pst) != 0 || pst.st_dev != st.st_dev || parent == dir) break;
    dir = parent;
  }
  return dir == "/" ? dir : dir + "/";
}

const MountPrefix& MountPrefixes() {
  static const MountPrefix prefixes = [] {
    MountPrefix p;
    const char* point = GetEnv("QK_MOUNTPOINT");
    const char* sub = GetEnv("QK_MOUNTSUBDIR");
    if (!point || (sub && std::strcmp(point, sub) == 0)) return p;
    p.mountPoint = point;
    if (sub) p.replacement = sub;
    return p;
  }();
  return prefixes;
}

}  // namespace routertext
