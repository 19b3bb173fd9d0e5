// Record diagnostics: tracked paths, record dumps, flag names, the path
// check and backtraces.
#include "common/SharePersist/SpRecordTracking.h"

#include <errno.h>
#include <execinfo.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/CloudLog.h"
#include "common/SharePersist/SpDirRecord.h"
#include "libc/RealFunctions.h"

namespace {

std::mutex g_patternMutex;
std::vector<std::string>* g_patterns = nullptr;  // lives for the process once set

bool Matches(const std::string& pattern, const std::string& path) {
  if (path.size() < pattern.size()) return pattern.empty();
  if (!pattern.empty() && pattern.front() == '*')
    return path.compare(path.size() - (pattern.size() - 1), pattern.size() - 1, pattern, 1) == 0;
  if (!pattern.empty() && pattern.back() == '*') return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return path == pattern;
}

const char kHiddenMarker[] = ".\xF3\xBB\xBE\x80";

}  // namespace

void SetTrackedPathPatterns(std::vector<std::string> patterns) {
  std::lock_guard<std::mutex> guard(g_patternMutex);
  if (!g_patterns) g_patterns = new std::vector<std::string>();
  *g_patterns = std::move(patterns);
}

bool IsTrackedPath(const char* path) {
  if (CloudLogIsEnabled(LOG_DIAG)) return true;
  std::lock_guard<std::mutex> guard(g_patternMutex);
  if (!g_patterns || g_patterns->empty()) return false;
  if (!path) return true;
  std::string p = path;
  for (const auto& pattern : *g_patterns)
    if (Matches(pattern, p)) return true;
  return false;
}

void TrackRecord(const SpRecordBase* record, unsigned bits, const char* caller) {
  const auto* r = static_cast<const SpDirRecord*>(record);
  if (!IsTrackedPath(r->Path())) return;
  std::string op;
  const char* names[] = {"ST_GET,", "ST_PUT,", "ST_MOD,", "ST_GETLATE,", "ST_CLOSE,"};
  for (int i = 0; i < 5; ++i)
    if (bits & (1u << i)) op += names[i];
  op += caller ? caller : "";
  record->DumpTracking(op.c_str());
}

void SpRecordBase::DumpTracking(const char* text) const {
  const auto* r = static_cast<const SpDirRecord*>(this);
  double untilExpiry = (static_cast<double>(Expiry()) - static_cast<double>(NowMs())) / 1000.0;
  CloudLogPrintf(LOG_DEBUG,
                 "Tracking item %s When %s: TransID %i, expiry %.3f, size %i Detail level 0x%08x, modify time "
                 "%i.%09i Stat size %i mode0%o owner %i\n",
                 MakePrintablePath(r->Path()).c_str(), text, static_cast<int>(preparePgTransID), untilExpiry,
                 static_cast<int>(maxRecordSize), r->Flags(), static_cast<int>(r->stat.mtimeSec),
                 static_cast<int>(r->stat.mtimeNsec), static_cast<int>(r->stat.size), r->stat.mode,
                 static_cast<int>(r->stat.uid));
  if (r->Flags() & kSpLinkFlags) {
    const char* target = LinkTarget();
    auto links = BackLinks();
    CloudLogPrintf(LOG_DEBUG, "Link target %s. Backlinks %i: %s..%s", target ? target : "<none>",
                   static_cast<int>(links.size()), links.empty() ? "<none>" : links.front().c_str(),
                   links.size() >= 2 ? links.back().c_str() : "");
  }
}

std::string MakePrintablePath(const char* path) {
  std::string out;
  if (!path) return out;
  for (const char* p = path; *p;) {
    if (std::strncmp(p, kHiddenMarker, sizeof kHiddenMarker - 1) == 0) {
      out += ".<U>";
      p += sizeof kHiddenMarker - 1;
    } else {
      out += (static_cast<unsigned char>(*p) & 0x80) ? '!' : *p;
      ++p;
    }
  }
  return out;
}

void LogBacktrace(int level) {
  if (!CloudLogIsEnabled(level)) return;
  void* frames[100];
  int n = backtrace(frames, 100);
  CloudLogPrintf(level, "backtrace() returned %d addresses", n);
  char** names = backtrace_symbols(frames, n);
  if (!names) {
    // Unnamed frames are still worth having; the host program goes on.
    CloudLogPrintf(level, "backtrace_symbols: %s", strerror(errno));
    for (int i = 0; i < n; ++i) CloudLogPrintf(level, "%p", frames[i]);
    return;
  }
  for (int i = 0; i < n; ++i) CloudLogPrintf(level, "%s", names[i]);
  free(names);  // allocated by backtrace_symbols with the C library's malloc
}

void CheckRecordPath(const char* path, const char* caller) {
  if (!path) return;
  const size_t n = std::strlen(path);
  const bool endsDoubleSlash = n >= 2 && path[n - 1] == '/' && path[n - 2] == '/';
  if (path[0] == '/') {
    if (endsDoubleSlash) real_fprintf(stderr, "Failed for path: '%s'\n", path);
    return;
  }
  size_t i = 0;
  while (i < n && (std::isalnum(static_cast<unsigned char>(path[i])) || path[i] == '+' || path[i] == '-' ||
                   path[i] == '.'))
    ++i;
  const bool scheme = i > 0 && std::isalpha(static_cast<unsigned char>(path[0])) && std::strncmp(path + i, "://", 3) == 0;
  // "scheme://" alone is the root of the scheme, whose record lists the
  // buckets.
  const bool root = scheme && i + 3 == n;
  const bool ok = root || (scheme && path[i + 3] != '/' && !endsDoubleSlash);
  if (!ok) {
    real_fprintf(stderr, "Failed for path: '%s' caller %s\n", path, caller ? caller : "<unknown>");
    // Where it came from is for the developers: only in a debug log.
    LogBacktrace(LOG_DEBUG);
  }
}

std::string RecordFlagNames(uint32_t w) {
  char head[32];
  std::snprintf(head, sizeof head, "0x%x=", w);
  std::string out = head;
  if (w == 0) return out + "<EMPTY-newRecord?>";
  bool first = true;
  auto add = [&](const std::string& name, bool separator = true) {
    if (!first && separator) out += "/";
    out += name;
    first = false;
  };
  switch (w & 0xf) {
    case 0: break;
    case 1: add("I:deletedByUpdate"); break;
    case 2: add("I:deletedByStat"); break;
    case 4: add("I:deletedByAction"); break;
    default: add("I:<deleted-too-high=" + std::to_string(w & 0xf) + ">");
  }
  const struct {
    uint32_t bit;
    const char* name;
  } simple[] = {{0x10, "X:triedXattr_TODO"}, {0x20, "X:hasXAttr_TODO"}, {0x40, "F:createRequested"},
                {0x80, "F:deleteRequested"}, {0x100, "F:hasLocks_TODO"}, {0x200, "F:posixMode1"},
                {0x400, "F:posixMode2"},     {0x800, "F:posixMode3"}};
  for (const auto& s : simple)
    if (w & s.bit) add(s.name);
  if (w & 0xf000) {
    char spare[32];
    std::snprintf(spare, sizeof spare, "F:spare=%x", (w >> 12) & 0xf);
    add(spare, false);  // printed straight after the names, without a separator
  }
  const struct {
    uint32_t bit;
    const char* name;
  } more[] = {{0x10000, "L:injected"},  {0x20000, "L:preBucket"},    {0x40000, "L:dirent"},
              {0x80000, "L:clouddirent"}, {0x100000, "S:cloudstat"}, {0x1000000, "S:symlink"},
              {0x200000, "S:stat"},      {0x2000000, "S:hardlink"},  {0x4000000, "S:hardOriginal"},
              {0x1000, "S:wroteFile>"}};
  for (const auto& s : more)
    if (w & s.bit) add(s.name);
  if ((w & 0x40000000) && (w & 0x10000000)) add("D:minidir");
  if ((w & 0x10000000) && !(w & 0x40000000)) add("D:asIncompleteMiniDir");
  if (w & 0x20000000) add((w & 0x40000000) ? "D:dirlist" : "D:asIncompleteDir");
  return out;
}
