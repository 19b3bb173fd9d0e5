#include "interpose/exec/ProgramLookup.h"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "common/EnvMap.h"
#include "common/Folders.h"
#include "interpose/exec/ElfInspection.h"
#include "libc/RealFunctions.h"

namespace {

constexpr char kDefaultPath[] = "/usr/local/bin:/bin:/usr/bin";
// A program name this long cannot be a file's name in any PATH folder.
constexpr size_t kMaxSearchName = 20481;
// Only this much of PATH counts.
constexpr size_t kMaxSearchList = 40959;

bool Executable(const std::string& path) { return real_access(path.c_str(), X_OK) == 0; }

ResolvedProgram AccessChecked(const std::string& path) {
  if (real_access(path.c_str(), X_OK) == 0) return {path, 0};
  return {std::string(), errno};
}

// The replacement path in force. Built on first use; an absolute
// TAVO_CP_SPEEDUP replaces it while other threads may be reading it, so
// each value is a string of its own that is never freed (a process sees
// few of them: a new one is made only when the value changes).
std::atomic<const std::string*> g_cpReplacement{nullptr};

const std::string* CurrentCpReplacement() {
  const std::string* current = g_cpReplacement.load(std::memory_order_acquire);
  if (current) return current;
  // The installation root ends in "/": the path holds two slashes there.
  auto* built = new std::string(InstallBinaryPath() + "/libexec/tavo-cp");
  if (g_cpReplacement.compare_exchange_strong(current, built, std::memory_order_acq_rel))
    return built;
  delete built;
  return current;
}

}  // namespace

std::string CpReplacementPath() { return *CurrentCpReplacement(); }

void SetCpReplacementPath(const char* path) {
  const std::string* current = CurrentCpReplacement();
  if (*current == path) return;
  g_cpReplacement.store(new std::string(path), std::memory_order_release);
}

std::string SearchExecPath(const char* name) {
  if (!name || !*name) return {};
  if (strchr(name, '/')) return name;
  if (strlen(name) >= kMaxSearchName) return {};
  const char* path = GetEnv("PATH");
  std::string list(path ? path : kDefaultPath);
  if (list.size() > kMaxSearchList) list.resize(kMaxSearchList);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    start = end + 1;
    std::string candidate = entry.empty() ? std::string(name) : entry + "/" + name;
    if (Executable(candidate)) return candidate;
  }
  return {};
}

ResolvedProgram ResolveProgramPath(const char* path, int dirfd, int kind) {
  constexpr int kSearch = 0x100, kByDescriptor = 0x400, kAtDirectory = 0x800;
  if (!path) path = "";
  bool absolute = path[0] == '/';
  if (dirfd == -100 || !(kind & (kByDescriptor | kAtDirectory)) ||
      ((kind & kAtDirectory) && absolute)) {
    if ((kind & kSearch) && !strchr(path, '/')) {
      std::string found = SearchExecPath(path);
      return {found, found.empty() ? ENOENT : 0};
    }
    return AccessChecked(path);
  }
  if (dirfd == 0) return {std::string(), EINVAL};
  std::string named = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(dirfd);
  if ((kind & kAtDirectory) && *path) named += std::string("/") + path;
  return AccessChecked(named);
}

int ExecNameIsLdPreloadeable::Classify(const char* resolvedPath, int* elfClass) {
  const char* preload = GetEnv("LD_PRELOAD");
  if (!preload || !*preload) return kNoPreload;
  try {
    return NeedsCLibrary(resolvedPath, elfClass) ? kNeedsCLibrary : kNoCLibrary;
  } catch (const std::exception&) {
    return kInspectionFailed;
  }
}

bool ExecNameIsLdPreloadeable::ClassMatches(const char* resolvedPath, int* elfClass, int mask) {
  return (Classify(resolvedPath, elfClass) & mask) != 0;
}

bool ExecNameIsLdPreloadeable::IsPreloadable(const char* path, int dirfd, int kind,
                                             std::string* resolved) {
  if (InStaticLauncher) return false;
  ResolvedProgram program = ResolveProgramPath(path, dirfd, kind);
  if (program.path.empty()) return true;
  if (resolved) *resolved = program.path;
  return ElfClassIsSixtyFourBit(program.path.c_str()).first;
}

bool ReportStaticProgram(const char* path, int dirfd, int kind, const std::string& skipList) {
  if (InStaticLauncher) return false;
  ResolvedProgram program = ResolveProgramPath(path, dirfd, kind);
  const std::string& resolved = program.path;
  if (resolved.empty()) return false;
  size_t start = 0;
  while (!skipList.empty() && start <= skipList.size()) {
    size_t end = skipList.find_first_of(":;", start);
    if (end == std::string::npos) end = skipList.size();
    std::string item = skipList.substr(start, end - start);
    start = end + 1;
    if (!item.empty() && item[0] == '*') item.erase(0, 1);
    if (!item.empty() && item.size() < resolved.size() &&
        resolved.compare(resolved.size() - item.size(), item.size(), item) == 0) {
      return false;
    }
  }
  const char* preload = GetEnv("LD_PRELOAD");
  if (!preload || !*preload) return false;
  try {
    if (NeedsCLibrary(resolved.c_str(), nullptr)) return false;
  } catch (const std::exception&) {
    return false;
  }
  real_fprintf(stderr, "tavo: Can't intercept static program '%s' without +static\n",
               resolved.c_str());
  return true;
}

namespace program_lookup_detail {

Shebang ParseShebang(const char* head, size_t length) {
  Shebang out;
  if (length < 2 || head[0] != '#' || head[1] != '!') return out;
  out.present = true;
  size_t at = 2;
  while (at < length && (head[at] == ' ' || head[at] == '\t')) ++at;
  auto endsName = [&](size_t i) { return head[i] == '\0' || head[i] == '\n' || head[i] == ' '; };
  size_t start = at;
  while (at < length && !endsName(at)) ++at;
  out.interpreter.assign(head + start, at - start);
  if (at >= length || head[at] != ' ') return out;
  size_t argument = at + 1;
  size_t end = argument;
  while (end < length && head[end] != '\0' && head[end] != '\n') ++end;
  if (end > argument) {
    out.hasArgument = true;
    out.argument.assign(head + argument, end - argument);
  }
  return out;
}

}  // namespace program_lookup_detail
