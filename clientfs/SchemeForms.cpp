#include "clientfs/SchemeForms.h"

#include <cstring>

#include "libc/RealFunctions.h"

namespace {

// text = scheme ":/" ["/"] rest, the first "/" preceded by ":". With
// strict, the ":/" must be followed by "/" or the end (level 1).
std::optional<SchemeForm> SchemeSlashes(std::string_view text, bool strict) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || text[slash - 1] != ':') return std::nullopt;
  bool end = slash + 1 == text.size();
  bool second = !end && text[slash + 1] == '/';
  if (strict && !end && !second) return std::nullopt;
  const char* rest = text.data() + slash + 1 + (second ? 1 : 0);
  return SchemeForm{text.substr(0, slash - 1), rest};
}

// text = scheme ":" with no "/" at all.
std::optional<SchemeForm> SchemeColonEnd(std::string_view text) {
  if (text.empty() || text.back() != ':' || text.find('/') != std::string_view::npos)
    return std::nullopt;
  return SchemeForm{text.substr(0, text.size() - 1), text.data() + text.size()};
}

// Past the first component a URI must name a bucket: a folder may hold an
// entry "s3:" (or "s3:/"), and that is a name, never the root of every
// bucket. A glued "s3:/b/k" stays a URI: programs that make a path
// absolute (sqlite, abspath) fold the "//" of "s3://b/k".
bool NamesBucket(const SchemeForm& form) { return *form.rest != '\0'; }

std::optional<SchemeForm> AfterWorkingDirectory(std::string_view path, const CloudCwdSource& cwd) {
  std::string dir = WorkingDirectory(cwd);
  if (dir.empty() || path.size() <= dir.size() || path.substr(0, dir.size()) != dir)
    return std::nullopt;
  std::string_view rest = path.substr(dir.size());
  for (int i = 0; i < 2 && !rest.empty() && rest[0] == '/'; ++i) rest.remove_prefix(1);
  if (auto form = SchemeSlashes(rest, false); form && NamesBucket(*form)) return form;
  return std::nullopt;
}

std::optional<SchemeForm> AnywhereInPath(std::string_view path) {
  size_t mark = path.find(":/");
  if (mark == std::string_view::npos || mark + 2 >= path.size()) return std::nullopt;
  size_t slash = path.rfind('/', mark);
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t restAt = mark + 2 + (path[mark + 2] == '/' ? 1 : 0);
  SchemeForm form{path.substr(start, mark - start), path.data() + restAt};
  if (!NamesBucket(form)) return std::nullopt;
  return form;
}

std::optional<SchemeForm> UnderRoot(std::string_view path, const std::string& root) {
  if (root.empty() || path.size() < root.size() + 2 || path[0] != '/' ||
      path.substr(1, root.size()) != root || path[root.size() + 1] != '/')
    return std::nullopt;
  std::string_view tail = path.substr(root.size() + 2);
  size_t slash = tail.size() > 2 ? tail.find('/', 2) : std::string_view::npos;
  std::string_view scheme = slash == std::string_view::npos ? tail : tail.substr(0, slash);
  if (scheme.size() < 2) return std::nullopt;
  const char* rest = slash == std::string_view::npos ? tail.data() + tail.size()
                                                     : tail.data() + slash + 1;
  return SchemeForm{scheme, rest};
}

}  // namespace

std::string WorkingDirectory(const CloudCwdSource& cloudCwd) {
  if (std::string cwd = cloudCwd.Read(); !cwd.empty()) return cwd;
  char buf[8192];
  if (!real_getcwd(buf, sizeof buf)) return {};
  return buf;
}

std::optional<SchemeForm> RecognizeUri(const char* path, int level,
                                       const CloudCwdSource& cloudCwd) {
  if (!path || !*path || level <= 0) return std::nullopt;
  std::string_view text(path);
  bool rooted = text[0] == '/';
  if (!rooted) {
    if (auto form = SchemeSlashes(text, true)) return form;
    if (!cloudCwd.BareSchemeIsName())
      if (auto form = SchemeColonEnd(text)) return form;
  }
  if (level >= 2) {
    std::string_view bare = rooted ? text.substr(1) : text;
    if (rooted || level >= 2) {
      if (auto form = SchemeSlashes(bare, false)) return form;
      if (rooted)
        if (auto form = SchemeColonEnd(bare)) return form;
    }
  }
  if (level >= 3)
    if (auto form = AfterWorkingDirectory(text, cloudCwd)) return form;
  if (level >= 4)
    if (auto form = AnywhereInPath(text)) return form;
  return std::nullopt;
}

std::optional<SchemeForm> RecognizeRootPath(const char* path, const VirtualRootNames& names) {
  if (!path || !*path) return std::nullopt;
  if (auto form = UnderRoot(path, names.names[0])) return form;
  if (auto form = UnderRoot(path, names.names[1])) return form;
  return std::nullopt;
}
