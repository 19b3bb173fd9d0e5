// Program lookups and classification shared by the exec routing, the
// environment of started programs and the tracer: where an exec of a name
// would find its program, whether a program can take the 64-bit preload,
// the static-program warning, the "#!" line of a script, and where cp's
// replacement lives. Any thread; the one process-wide value is the cp
// replacement path, swapped atomically.
#pragma once

#include <cstddef>
#include <string>

// Where cp's replacement is looked for: root + "/libexec/tavo-cp", or the
// last absolute TAVO_CP_SPEEDUP seen (SetCpReplacementPath).
[[nodiscard]] std::string CpReplacementPath();
void SetCpReplacementPath(const char* path);

struct ResolvedProgram {
  std::string path;  // empty when the program cannot be executed
  int error = 0;
};

// The program an exec of kind would run (0x100 PATH search, 0x400 by a
// descriptor, 0x800 relative to a directory descriptor).
[[nodiscard]] ResolvedProgram ResolveProgramPath(const char* path, int dirfd, int kind);
// The first executable candidate for name on PATH; a name with "/" as it is.
[[nodiscard]] std::string SearchExecPath(const char* name);

// Answers about a program's file for the environment and the tracer.
class ExecNameIsLdPreloadeable {
 public:
  enum Code { kNeedsCLibrary = 1, kNoCLibrary = 2, kInspectionFailed = 4, kNoPreload = 8 };
  [[nodiscard]] static int Classify(const char* resolvedPath, int* elfClass);
  [[nodiscard]] static bool ClassMatches(const char* resolvedPath, int* elfClass, int mask);
  // False only for a readable ELF file that is not 64-bit (and always in
  // the launcher, which carries no inspection).
  [[nodiscard]] static bool IsPreloadable(const char* path, int dirfd, int kind,
                                          std::string* resolved = nullptr);
};

// Warns on standard error that a static program cannot be intercepted,
// unless a suffix in skipList (":" or ";" separated, a leading "*"
// ignored) ends its path; true when it warned.
bool ReportStaticProgram(const char* path, int dirfd, int kind, const std::string& skipList);

namespace program_lookup_detail {
// The "#!" line of the first bytes of a file.
struct Shebang {
  bool present = false;     // begins with "#!"
  std::string interpreter;  // empty: no interpreter named
  std::string argument;
  bool hasArgument = false;
};
[[nodiscard]] Shebang ParseShebang(const char* head, size_t length);
}  // namespace program_lookup_detail
