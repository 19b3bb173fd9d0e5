#include "common/Folders.h"

#include <dlfcn.h>
#include <errno.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/EnvMap.h"
#include "common/SplitPath.h"
#include "libc/PrivateAlloc.h"
#include "libc/RealFunctions.h"

// tavo-static links a strong definition with the value 1.
__attribute__((weak)) int InStaticLauncher = 0;

namespace {

const char kHomeHint[] = "Please set the environment variable HOME, e.g. \"export HOME=/root\"\n";

std::string HomeDir(bool warn) {
  const char* home = GetEnv("HOME");
  if (home) return WithTrailingSlash(home);
  if (warn) real_fwrite(kHomeHint, 1, sizeof kHomeHint - 1, stderr);
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return real_stat(path.c_str(), &st) == 0;
}

bool Executable(const std::string& path) { return real_access(path.c_str(), X_OK) == 0; }

// realpath into an owned string; empty when the path cannot be resolved.
std::string Resolve(const char* path) {
  char* resolved = real_realpath(path, nullptr);
  if (!resolved) return {};
  std::string out(resolved);
  PrivateFree(resolved);
  return out;
}

std::string DirName(const std::string& path) {
  std::string copy = path;
  return dirname(copy.data());
}

// The file that holds this library's code as the loader recorded it (may
// be relative); null when unknown.
const char* OwnFileAsLoaded() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&GetPreloadLibraryPath), &info)) return nullptr;
  return info.dli_fname;
}

// The file that holds this library's code, resolved; empty when unknown.
std::string OwnFile() {
  const char* name = OwnFileAsLoaded();
  return name ? Resolve(name) : std::string();
}

// The folder of path, without trailing slashes ("" for a bare name).
std::string FolderOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return SplitPathDirBase(path).dir;
}

}  // namespace

// Upload deltas and other private files go into this folder, so it must be
// ours alone: a real directory (not a link planted by someone else), owned
// by the effective user, writable by no one else.
bool IsPrivateDir(const std::string& path) {
  // A trailing "/" would make lstat follow a final symbolic link.
  std::string bare = path;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  struct stat st;
  if (real_lstat(bare.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Creates the folder 0700 when missing; 1 when usable, 0 when it exists but
// is not private, -1 when it cannot be created.
int MakePrivateDir(const std::string& path) {
  if (real_mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  return IsPrivateDir(path) ? 1 : 0;
}

std::string PrivateFolderOr(const std::string& folder, const char* perUserName) {
  std::string base = WithTrailingSlash(folder.empty() ? std::string("/tmp/") : folder);
  if (IsPrivateDir(base)) return base;
  std::string own = base + perUserName + "-" + std::to_string(geteuid());
  return MakePrivateDir(own) > 0 ? own + "/" : std::string();
}

std::string WithTrailingSlash(const std::string& text) {
  if (!text.empty() && text.back() == '/') return text;
  return text + "/";
}

std::string GetXdgConfigHomeDir(bool warn) {
  if (const char* xdg = GetEnv("XDG_CONFIG_HOME")) return WithTrailingSlash(xdg);
  std::string home = HomeDir(warn);
  return home.empty() ? home : home + ".config/";
}

std::string GetConfigHomeDir(bool warn) {
  if (const char* dir = GetEnv("TAVO_CONFIG_HOME")) return WithTrailingSlash(dir);
  std::string xdg = GetXdgConfigHomeDir(warn);
  return xdg.empty() ? xdg : xdg + "tavo/";
}

std::string GetCredentialsDir(bool warn) {
  const char* creds = GetEnv("TAVO_CREDENTIALS");
  if (creds && Exists(creds)) return WithTrailingSlash(creds) + "bindpoint/";
  std::string config = GetConfigHomeDir(warn);
  if (!config.empty()) {
    std::string dir = config + "creds/" + "bindpoint/";
    if (Exists(dir)) return dir;
  }
  return folders_detail::CredentialsBesideLibrary(GetPreloadLibraryPath());
}

std::string GetCacheHomeDir(bool warn) {
  if (const char* xdg = GetEnv("XDG_CACHE_HOME")) return WithTrailingSlash(xdg) + "tavo/";
  std::string home = HomeDir(warn);
  return home.empty() ? "/tmp/tavo/" : home + ".cache/tavo/";
}

std::string GetTempFsDir() {
  const char* temp = GetEnv("TAVO_TEMP");
  std::string base = temp ? WithTrailingSlash(temp) : "/tmp/";
  int shared = MakePrivateDir(base + "tavoFS");
  if (shared < 0) return base;
  if (shared > 0) return base + "tavoFS/";
  std::string own = base + "tavoFS-" + std::to_string(geteuid());
  return MakePrivateDir(own) > 0 ? own + "/" : base;
}

std::string GetPreloadLibraryPath() {
  if (InStaticLauncher) return folders_detail::PreloadLibraryBeside(Resolve("/proc/self/exe"));
  return OwnFile();
}

std::string GetStaticLauncherPath() {
  if (InStaticLauncher) return Resolve("/proc/self/exe");
  std::string own = OwnFile();
  if (own.empty()) return {};
  std::string launcher = DirName(own) + "/tavo-static";
  return Executable(launcher) ? launcher : std::string();
}

const std::string& StaticLauncherPath() {
  static const std::string empty;
  if (!InStaticLauncher && !GetEnv("TAVO_BINPATH")) return empty;
  static const std::string launcher = GetStaticLauncherPath();
  return launcher;
}

std::string InstallBinaryPath() {
  std::string library = InStaticLauncher ? "/proc/self/exe" : std::string();
  if (!InStaticLauncher) {
    const char* loaded = OwnFileAsLoaded();
    if (loaded) library = loaded;
  }
  return folders_detail::InstallRootFor(GetEnv("TAVO_BINPATH"), library.c_str(),
                                        StartupWorkingDirectory());
}

const char* StartupWorkingDirectory() {
  static char directory[1024];
  static const bool filled = [] {
    directory[0] = '\0';
    if (!real_getcwd(directory, sizeof directory)) directory[0] = '\0';
    return true;
  }();
  (void)filled;
  return directory;
}

namespace folders_detail {

std::string InstallRootFor(const char* binPath, const char* libraryPath,
                           const char* workingDirectory) {
  auto absolute = [workingDirectory](std::string path) {
    if (path.empty() || path[0] == '/') return path;
    std::string base = workingDirectory ? workingDirectory : "";
    if (!base.empty() && base.back() != '/') base += '/';
    return base + path;
  };
  std::string root;
  if (binPath) {
    root = FolderOf(absolute(binPath));
  } else if (libraryPath && *libraryPath) {
    std::string library = absolute(libraryPath);
    std::string resolved = Resolve(library.c_str());
    root = FolderOf(FolderOf(resolved.empty() ? library : resolved));
  }
  return root.empty() ? root : WithTrailingSlash(root);
}

std::string PreloadLibraryBeside(const std::string& launcherPath) {
  if (launcherPath.empty()) return {};
  std::string dir = DirName(launcherPath);
  for (const char* name : {"tavo.so", "preload.so"}) {
    std::string candidate = dir + "/" + name;
    if (Executable(candidate)) return candidate;
  }
  return {};
}

std::string CredentialsBesideLibrary(const std::string& libraryPath) {
  size_t cut = std::string::npos;
  for (int i = 0; i < 3; ++i) {
    if (cut == 0) {
      cut = std::string::npos;
      break;
    }
    cut = libraryPath.rfind('/', cut == std::string::npos ? cut : cut - 1);
    if (cut == std::string::npos) break;
  }
  std::string root = cut == std::string::npos ? std::string() : libraryPath.substr(0, cut + 1);
  return root + "tavo-config/creds/" + "bindpoint/";
}

}  // namespace folders_detail
