// Where the system's own files are: the installed programs, the
// configuration folder, the credential store's bind-point folder, the cache
// folder and the temporary work folder. Every call computes its answer
// afresh from the environment (GetEnv) and the file system; nothing is
// cached, so any thread may call at any time. Results are owned strings;
// folders end in '/', and an empty result means "could not be determined".
#pragma once

#include <string>

// 1 in the build of tavo-static (which defines it), 0 in preload: selects how
// the two program paths are found. Never changed at run time.
extern int InStaticLauncher;

[[nodiscard]] std::string WithTrailingSlash(const std::string& text);

// A real directory (not a link) owned by the effective user that neither
// group nor others may write: the only kind of folder the system keeps its
// private files in. A trailing "/" is allowed and does not follow a link.
[[nodiscard]] bool IsPrivateDir(const std::string& path);
// Creates the folder 0700 when missing; 1 when usable, 0 when it exists but
// is not private, -1 when it cannot be created.
[[nodiscard]] int MakePrivateDir(const std::string& path);
// The folder itself (with a trailing "/") when private; else the per-user
// folder `folder` + name + "-" + euid + "/", created 0700 when missing;
// "" when neither is usable. An empty folder stands for "/tmp/".
[[nodiscard]] std::string PrivateFolderOr(const std::string& folder, const char* perUserName);

// `warn` writes a hint to standard error when HOME is needed and not set.
[[nodiscard]] std::string GetXdgConfigHomeDir(bool warn);
[[nodiscard]] std::string GetConfigHomeDir(bool warn);
// Never empty; always ends in "bindpoint/".
[[nodiscard]] std::string GetCredentialsDir(bool warn);
// Never empty.
[[nodiscard]] std::string GetCacheHomeDir(bool warn);
// The temporary work folder, where files such as upload deltas live; never
// empty. The shared "tavoFS" folder is used only when it is a real directory
// of the effective user that no one else may write to; otherwise a
// per-user "tavoFS-<uid>" folder, and the base itself when neither works.
[[nodiscard]] std::string GetTempFsDir();

[[nodiscard]] std::string GetPreloadLibraryPath();
[[nodiscard]] std::string GetStaticLauncherPath();

// The launcher that started programs are routed through, computed once and
// kept: in tavo-static always the launcher itself; in preload empty while
// TAVO_BINPATH is unset, else tavo-static beside this library (empty when
// it is not there).
[[nodiscard]] const std::string& StaticLauncherPath();
// The installation root, ending in "/": the folder above TAVO_BINPATH's
// folder (TAVO_BINPATH=/opt/x/bin gives /opt/x/), else the folder two
// levels above the library's real path (the launcher's in tavo-static).
// Computed afresh; empty only when nothing names a file.
[[nodiscard]] std::string InstallBinaryPath();
// The working directory at the first call, kept for the process; the
// start-up calls it so that a library loaded by a relative path can still
// be found after the program changes directory.
[[nodiscard]] const char* StartupWorkingDirectory();

namespace folders_detail {
// InstallBinaryPath for a TAVO_BINPATH value (null: unset), the library's
// path as the loader recorded it and a working directory.
[[nodiscard]] std::string InstallRootFor(const char* binPath, const char* libraryPath,
                                         const char* workingDirectory);
// The interposition library beside the static launcher at launcherPath:
// "tavo.so", else "preload.so", when executable; else empty.
[[nodiscard]] std::string PreloadLibraryBeside(const std::string& launcherPath);
// The credential folder derived from the library's location: the path up
// to its third '/' from the end, then "tavo-config/creds/bindpoint/".
[[nodiscard]] std::string CredentialsBesideLibrary(const std::string& libraryPath);
}  // namespace folders_detail
