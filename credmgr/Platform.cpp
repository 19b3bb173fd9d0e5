#include "credmgr/Platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/http/Digest.h"
#include "credmgr/Text.h"

namespace tavo::credmgr {

namespace {
std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::string PasswdHome(const passwd* pw) { return pw && pw->pw_dir ? pw->pw_dir : ""; }
}  // namespace

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string GetHomeDir() {
  std::string home = EnvText("HOME");
  if (home.empty()) home = PasswdHome(getpwuid(geteuid()));
  if (home.empty() && !EnvText("USER").empty()) home = PasswdHome(getpwnam(EnvText("USER").c_str()));
  if (home.empty()) {
    std::printf("Please set env variable USER, e.g. \"export USER=root\".\n");
    std::fflush(stdout);
    std::exit(7);
  }
  return home;
}

std::string GetHomeConfigDir() {
  std::string xdg = EnvText("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  char resolved[PATH_MAX];
  if (!realpath(GetHomeDir().c_str(), resolved)) return {};
  return JoinPath(resolved, ".config");
}

Result<std::string> GetTavoConfigDir() {
  std::string dir = EnvText("TAVO_CONFIG_HOME");
  if (dir.empty()) {
    std::string config = GetHomeConfigDir();
    if (config.empty()) return {{}, "could not parse user's home configuration directory"};
    dir = JoinPath(config, "tavo");
  }
  if (Error e = MakePrivateDirs(dir)) return {{}, e};
  return {dir, {}};
}

Result<std::string> GetCredDir() {
  std::string creds = EnvText("TAVO_CREDENTIALS");
  if (!creds.empty()) {
    if (creds[0] != '/') {
      char cwd[PATH_MAX];
      if (!getcwd(cwd, sizeof cwd))
        return {{}, "[Error] Error Parsing TAVO_CREDENTIALS path " + ErrnoText("getcwd", errno)};
      creds = JoinPath(cwd, creds);
    }
    return {JoinPath(creds, "bindpoint") + "/", {}};
  }
  Result<std::string> config = GetTavoConfigDir();
  if (!config.ok()) return config;
  return {JoinPath(JoinPath(config.value, "creds"), "bindpoint") + "/", {}};
}

Error MakePrivateDirs(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoText("mkdir " + partial, errno);
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "mkdir " + path + ": not a folder";
  return {};
}

Error CopyFile(const std::string& source, const std::string& destination) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoText("open " + source, errno);
  Error failure = CopyFromFd(in, source, destination);
  close(in);
  return failure;
}

Error CopyFromFd(int in, const std::string& source, const std::string& destination) {
  int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return ErrnoText("open " + destination, errno);
  Error failure;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = ErrnoText("read " + source, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && !failure;) {
      ssize_t w = write(out, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) failure = ErrnoText("write " + destination, errno);
      else done += w;
    }
    if (failure) break;
  }
  if (close(out) != 0 && !failure) failure = ErrnoText("close " + destination, errno);
  if (failure) unlink(destination.c_str());
  return failure;
}

Error Touch(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoText("open " + path, errno);
  close(fd);
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, ErrnoText("open " + path, errno)};
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return {{}, ErrnoText("read " + path, err)};
    }
    if (n == 0) break;
    text.append(buf, n);
  }
  close(fd);
  return {text, {}};
}

Result<std::string> MD5Hash(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return text;
  return {http::HexLower(http::Md5(text.value)), {}};
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error RemoveTree(const std::string& path) {
  auto remove = [](const char* p, const struct stat*, int, FTW*) { return ::remove(p) == 0 ? 0 : errno; };
  int rc = nftw(path.c_str(), remove, 16, FTW_DEPTH | FTW_PHYS);
  if (rc != 0) return ErrnoText("remove " + path, rc > 0 ? rc : errno);
  return {};
}

std::vector<std::string> ListFolder(const std::string& path, bool* ok) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  *ok = dir != nullptr;
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(dir);
  return names;
}

}  // namespace tavo::credmgr
