#include "clientfs/PathText.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/EnvMap.h"
#include "libc/PrivateAlloc.h"
#include "libc/RealFunctions.h"

namespace {

// Tracks the earliest position an edit started at.
struct Edits {
  size_t first = std::string::npos;
  void at(size_t position) { first = std::min(first, position); }
};

// The component that ends just before `end` (a "/" or the text's end):
// its start, and whether there is a "/" before it.
size_t ComponentStart(const std::string& s, size_t end, bool* hasSlash) {
  size_t slash = end == 0 ? std::string::npos : s.rfind('/', end - 1);
  *hasSlash = slash != std::string::npos;
  return *hasSlash ? slash + 1 : 0;
}

void FoldAll(std::string& s, size_t begin, const char* pattern, size_t keep, Edits& edits) {
  std::string p(pattern);
  for (size_t i = s.find(p, begin); i != std::string::npos; i = s.find(p, i)) {
    s.erase(i + keep, p.size() - keep);
    edits.at(i);
  }
}

// "/../" against the component before it.
void ResolveDotDots(std::string& s, size_t begin, Edits& edits) {
  size_t i = s.find("/../", begin);
  while (i != std::string::npos) {
    if (i == 0) {  // /../x is /x
      s.erase(1, 3);
      edits.at(0);
      i = s.find("/../", 0);
      continue;
    }
    bool hasSlash;
    size_t start = ComponentStart(s, i, &hasSlash);
    if (s.compare(start, i - start, "..") == 0) {  // ../.. stays
      i = s.find("/../", i + 1);
      continue;
    }
    if (!hasSlash) {  // a/../b is b
      s.erase(0, i + 4);
      edits.at(0);
      i = s.find("/../", 0);
      continue;
    }
    // /a/b/../c is /a/c: drop "/b/.." and keep the "/" that follows.
    s.erase(start - 1, i + 3 - (start - 1));
    edits.at(start - 1);
    i = s.find("/../", start - 1);
  }
}

bool EndsWith(const std::string& s, const char* tail) {
  size_t n = std::char_traits<char>::length(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

void ResolveTrailing(std::string& s, size_t begin, Edits& edits) {
  if (EndsWith(s, "/.") && s.size() - 2 >= begin) {
    size_t at = s.size() - 2;
    s.erase(at);
    if (s.empty()) s = "/";
    edits.at(at);
  }
  if (EndsWith(s, "/..") && s.size() - 3 >= begin) {
    size_t at = s.size() - 3;
    if (at == 0) {
      s = "/";
      edits.at(0);
      return;
    }
    bool hasSlash;
    size_t start = ComponentStart(s, at, &hasSlash);
    if (s.compare(start, at - start, "..") == 0) return;  // /../.. stays
    if (!hasSlash) {
      s = ".";
      edits.at(0);
      return;
    }
    s.erase(start - 1);
    if (s.empty()) s = "/";
    edits.at(start - 1);
  }
}

// The text of the link at path, or false when it is none or too long. Kept
// out of its caller's frame: every start resolves the root through both,
// and a 4 KB buffer in each frame takes the stack a page deeper.
[[gnu::noinline]] bool LinkText(const std::string& path, std::string* link) {
  char text[4096];
  ssize_t n = real_readlink(path.c_str(), text, sizeof text);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof text)) return false;
  link->assign(text, static_cast<size_t>(n));
  return true;
}

// The answer is allocated rather than written to a PATH_MAX buffer here:
// every start resolves the root, and the buffer on top of realpath's own
// would take the stack a page deeper.
bool Resolves(const std::string& path, std::string* resolved) {
  char* answer = real_realpath(path.empty() ? "/" : path.c_str(), nullptr);
  if (!answer) return false;
  *resolved = answer;
  PrivateFree(answer);
  return true;
}

}  // namespace

int NormalizePath(std::string& s, size_t start) {
  size_t begin = 0;
  if (start > 0 && start < s.size()) begin = s[start] == '/' ? start : start - 1;
  if (start >= s.size() && !s.empty()) begin = s.size() - 1;
  Edits edits;
  if (begin == 0) {
    while (s.size() > 2 && s.compare(0, 2, "./") == 0) {
      s.erase(0, 2);
      edits.at(0);
    }
  }
  FoldAll(s, begin, "//", 1, edits);
  FoldAll(s, begin, "/./", 1, edits);
  ResolveDotDots(s, begin, edits);
  ResolveTrailing(s, begin, edits);
  return edits.first == std::string::npos ? -1 : static_cast<int>(edits.first);
}

std::string ResolvePathPartially(const std::string& path) {
  if (path.empty()) return path;
  size_t lead = path.find_first_not_of('/');
  std::string s = lead == std::string::npos ? "/" : "/" + path.substr(lead);
  while (s.size() > 1 && s.back() == '/') s.pop_back();

  // A name right under "/" that is no link, or is missing, is its own
  // answer: one readlink tells both, where realpath costs every start of a
  // process thousands of instructions for the default root.
  if (s.size() > 1 && s.find('/', 1) == std::string::npos && s != "/." && s != "/..") {
    int saved = errno;
    char byte;
    bool plain = real_readlink(s.c_str(), &byte, 1) < 0 && (errno == EINVAL || errno == ENOENT);
    errno = saved;
    if (plain) return s;
  }
  std::string resolved;
  if (Resolves(s, &resolved)) return resolved;

  size_t done = 0;  // s[0, done) is resolved text
  // A chain of links that never ends gives up like ELOOP would.
  for (int links = 0; links < 40; ++links) {
    // Ends of the prefixes after `done`: every "/" and the text's end.
    std::vector<size_t> ends;
    for (size_t i = s.find('/', done + 1); i != std::string::npos; i = s.find('/', i + 1))
      ends.push_back(i);
    ends.push_back(s.size());
    // Resolvability only shrinks as the prefix grows: halve the range. The
    // whole text is known not to resolve (checked before each round), so
    // the last end is not asked again: every process start asks for a
    // missing default root.
    size_t lo = 0, hi = ends.size() - 1;  // ends[0, lo) resolve, ends[hi, ...) do not
    std::string best = s.substr(0, done);
    size_t bestEnd = done;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      std::string r;
      if (Resolves(s.substr(0, ends[mid]), &r)) {
        best = r;
        bestEnd = ends[mid];
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (bestEnd == s.size()) return best;
    if (best == "/") best.clear();  // the rest begins with its own "/"
    s = best + s.substr(bestEnd);
    done = best.size();
    // The component after the resolved part: a (dangling) link?
    size_t compStart = done + 1;
    size_t compEnd = s.find('/', compStart);
    if (compEnd == std::string::npos) compEnd = s.size();
    std::string link;
    if (!LinkText(s.substr(0, compEnd), &link)) break;
    if (link[0] == '/') {
      s = link + s.substr(compEnd);
      done = 0;
    } else {
      s = s.substr(0, compStart) + link + s.substr(compEnd);
    }
    if (Resolves(s, &resolved)) return resolved;
  }
  NormalizePath(s, done);
  return s;
}

std::string MountPointOf(const std::string& path, const std::string& reference) {
  struct stat st, ref;
  if (real_stat(path.c_str(), &st) != 0 || real_stat(reference.c_str(), &ref) != 0) return "";
  if (st.st_dev == ref.st_dev) return "";
  std::string p = path;
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  while (p != "/") {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) break;
    std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    struct stat up;
    if (real_stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    p = parent;
  }
  return p == "/" ? p : p + "/";
}

MountPrefixes MountPrefixes::From(const char* mountPoint, const char* replacement) {
  MountPrefixes m;
  if (!mountPoint) return m;
  if (replacement && std::string(mountPoint) == replacement) return m;
  m.mountPoint = mountPoint;
  if (replacement) m.replacement = replacement;
  return m;
}

const MountPrefixes& GetMountPrefixes() {
  static const MountPrefixes prefixes =
      MountPrefixes::From(GetEnv("QK_MOUNTPOINT"), GetEnv("QK_MOUNTSUBDIR"));
  return prefixes;
}
