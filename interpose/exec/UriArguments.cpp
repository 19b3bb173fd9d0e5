#include "interpose/exec/UriArguments.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "common/EnvMap.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"

namespace {

int g_argc = 0;
char** g_argv = nullptr;

std::string_view BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Whether argument position (counted from s) holds word, for one position pattern:
// "*" every position from the last down to 1, "N" that one, "<N" N to 1.
int MatchPosition(int argc, char** argv, int s, std::string_view pattern, std::string_view word) {
  int last = argc - 1 - s;
  int from = 0, to = 0;
  if (pattern == "*") {
    from = last;
    to = 1;
  } else {
    bool downward = !pattern.empty() && pattern[0] == '<';
    std::string number(downward ? pattern.substr(1) : pattern);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return -1;
    from = atoi(number.c_str());
    to = downward ? 1 : from;
  }
  for (int n = from; n >= to && n >= 1; --n) {
    if (n <= last && word == argv[s + n]) return s + n;
  }
  return -1;
}

// The first argument to rewrite, or -1 when the program is not listed.
int StartPosition(int argc, char** argv, const std::string& programs) {
  if (programs == "*" || programs == ":" || programs == "*:*") return 0;
  int s = argc >= 2 && BaseName(argv[0]) == "tavo-static" ? 2 : 0;
  if (s >= argc) return -1;
  const std::string_view name = BaseName(argv[s]);
  std::string_view list = programs;
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string_view entry = list.substr(0, colon);
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    if (entry.empty()) continue;
    if (entry == name) return s + 1;
    size_t slash = entry.find('/');
    if (slash == std::string_view::npos || entry.substr(0, slash) != name) continue;
    std::string_view rest = entry.substr(slash + 1);
    size_t second = rest.find('/');
    int at = second == std::string_view::npos
                 ? MatchPosition(argc, argv, s, "1", rest)
                 : MatchPosition(argc, argv, s, rest.substr(0, second), rest.substr(second + 1));
    if (at >= 0) return at;
  }
  return -1;
}

// The part of an argument that names an object, or null.
char* Candidate(char* argument) {
  char* slash = strchr(argument, '/');
  if (!slash || slash == argument || slash[-1] != ':' || slash[1] != '/') return nullptr;
  char* candidate = argument;
  if (argument[0] == '-') {
    // Only "--name=value", in its value; a single-dash option never.
    char* equals = strchr(argument, '=');
    if (argument[1] != '-' || !equals || equals > slash) return nullptr;
    candidate = equals + 1;
    if (candidate[0] == '-') return nullptr;
  }
  // A bucket followed by '/': "s3://bucket" alone names no object.
  if (!strchr(slash + 2, '/')) return nullptr;
  return candidate;
}

}  // namespace

void CaptureProgramArguments(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
}

bool ApplyViewModeFormats(GlobalOptions& options) {
  char exe[1024];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  return uri_arguments_detail::ViewModeFormatsIn(g_argc, g_argv, path, options,
                                                 [](std::vector<std::string>&) {});
}

void RewriteUriArguments(AlternateFS& built) {
  if (!g_argv) return;
  AlternateFS* context = &built;
  uri_arguments_detail::Checks checks;
  checks.isCloud = [context](const char* path) { return !context->MatchCloudPath(path, false); };
  checks.bucketMarked = [context](const char* path) {
    unsigned char marked = 0;
    return context->GetXattr(path, "user.lv.qkmanBucket", &marked, 1, 1) == 1 && marked == 1;
  };
  uri_arguments_detail::RewriteIn(g_argc, g_argv, context->Settings(), checks);
}

namespace uri_arguments_detail {

bool ViewModeFormatsIn(int argc, char** argv, const std::string& exe, GlobalOptions& options,
                       const FormatSuffixes& provider) {
  if (!options.copyEnabled) return false;
  if (options.copyPrograms.empty()) return true;
  if (exe.empty() || exe.find('/') == std::string::npos) return false;
  const std::string_view base = BaseName(exe.c_str());
  bool listed = false;
  for (size_t pos = 0; pos <= options.copyPrograms.size() && !listed;) {
    size_t end = options.copyPrograms.find(':', pos);
    if (end == std::string::npos) end = options.copyPrograms.size();
    std::string_view entry(options.copyPrograms.data() + pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos)
      listed = exe.size() >= entry.size() && std::string_view(exe).substr(exe.size() - entry.size()) == entry;
    else
      listed = base == entry;
  }
  if (!listed) return false;
  std::vector<std::string> suffixes;
  if (provider) provider(suffixes);
  if (suffixes.empty()) return false;
  if (!GetEnv("TAVO_OPTIONS") && !GetEnv("ZimraViewMode")) return false;
  // The program's own arguments, up to the first NAME=VALUE that is not an
  // option: a file named with a listed format makes the copy a viewer's.
  for (int i = 1; i < argc && argv && argv[i]; ++i) {
    std::string_view arg = argv[i];
    if (arg[0] != '-' && arg.find('=') != std::string_view::npos) break;
    for (const std::string& suffix : suffixes)
      if (arg.size() > suffix.size() && arg.substr(arg.size() - suffix.size()) == suffix) return true;
  }
  (void)GlobalOptions::ApplyOptionsText(options, "-all-formats", false, true, " ");
  return false;
}

void RewriteIn(int argc, char** argv, const GlobalOptions& options, const Checks& checks) {
  if (!GetEnviron() || options.passThrough != 0 || options.uriMode < 2 || !options.uriCompat ||
      options.uriCompatPrograms.empty() || argc < 1 || !argv) {
    return;
  }
  int start = StartPosition(argc, argv, options.uriCompatPrograms);
  if (start < 0) return;
  for (int i = start; i < argc; ++i) {
    char* candidate = argv[i] ? Candidate(argv[i]) : nullptr;
    if (!candidate || !checks.isCloud(candidate)) continue;
    if (options.uriAppFix && !checks.bucketMarked(candidate)) continue;
    char* slash = strchr(candidate, '/');
    memmove(candidate + 1, candidate, size_t(slash - candidate));
    candidate[0] = '/';
  }
}

}  // namespace uri_arguments_detail
