#include "tests/support/TestEnv.h"

#include <errno.h>
#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/EnvMap.h"
#include "common/StringUtils.h"

namespace tavo::test {

std::string SourceDir() { return TAVO_SOURCE_DIR; }
std::string BinaryDir() { return TAVO_BINARY_DIR; }
std::string TestDataDir() { return TAVO_TESTDATA_DIR; }

std::string PreloadPath() {
#ifdef TAVO_PRELOAD_PATH
  return TAVO_PRELOAD_PATH;
#else
  return "";
#endif
}

std::string FixturePath(const std::string& name) {
  return BinaryDir() + "/tests/fixtures/" + name;
}

TempDir::TempDir() : TempDir([] {
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp");
}()) {}

TempDir::TempDir(const std::string& base) {
  std::string templ = base + "/tavo-test-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

namespace {

// The mount points the kernel lists for this process.
std::set<std::string> MountPoints() {
  std::set<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    points.insert(StringUtils::UnescapeMountField(point));
  }
  return points;
}

// Removes path and what lies below it on the same file system; a mount
// point below keeps its folder, and the folders above it stay.
void RemoveTree(const std::string& path, dev_t device, const std::set<std::string>& mounts) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)unlink(path.c_str());
    return;
  }
  if (st.st_dev != device || mounts.count(path)) return;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") RemoveTree(path + "/" + name, device, mounts);
    }
    closedir(dir);
  }
  (void)rmdir(path.c_str());  // best effort: a test may have left read-only files
}

}  // namespace

TempDir::~TempDir() {
  // Never through a mount: a pass-through mount that a failed test left
  // under the folder mirrors "/", and removing through it removes the
  // machine's own files.
  char* real = realpath(path_.c_str(), nullptr);
  if (!real) return;
  const std::string root = real;
  free(real);
  struct stat st {};
  const std::set<std::string> mounts = MountPoints();
  if (lstat(root.c_str(), &st) == 0 && !mounts.count(root)) RemoveTree(root, st.st_dev, mounts);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ReadAllAndClose(int fd) {
  std::string text;
  char buf[4096];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) text.append(buf, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int rc = pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

int SetEnv(const char* name, const char* value, int overwrite) {
  int rc = ::setenv(name, value, overwrite);
  // Mirror what the C library ended with (overwrite 0 may keep the old value).
  if (rc == 0) GetEnvMap().Set(name, ::getenv(name), 0x4020000);
  return rc;
}

int UnsetEnv(const char* name) {
  int rc = ::unsetenv(name);
  if (rc == 0) GetEnvMap().Unset(name, 0x20000);
  return rc;
}

std::string UniqueStoreName(const std::string& prefix) {
  static const std::string tag = [] {
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random) random = static_cast<uint32_t>(time(nullptr));
    char text[9];
    snprintf(text, sizeof text, "%08x", random);
    return std::string(text);
  }();
  static std::atomic<int> n{0};
  return prefix + "-" + std::to_string(getpid()) + "-" + tag + "-" + std::to_string(++n);
}

struct stat FileOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) st.st_ino = 0;
  return st;
}

bool StillOpenOn(int fd, const struct stat& file) {
  struct stat now {};
  return fstat(fd, &now) == 0 && now.st_dev == file.st_dev && now.st_ino == file.st_ino;
}

namespace {

// Whether thread `tid` of this process sleeps in a system call: its state
// is 'S' or 'D' and the kernel names the call it waits in.
bool SleepsInSyscall(const std::string& tid) {
  const std::string task = "/proc/self/task/" + tid;
  const std::string stat = ReadFileText(task + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;  // it ended
  const char state = stat[close + 2];
  if (state != 'S' && state != 'D') return false;
  return ReadFileText(task + "/syscall").rfind("running", 0) != 0;
}

}  // namespace

bool WaitUntilOtherThreadsSleep() {
  const std::string self = std::to_string(gettid());
  for (int round = 0; round < 5000; ++round) {
    bool quiet = true;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
      const std::string tid = entry.path().filename();
      if (tid != self && !SleepsInSyscall(tid)) {
        quiet = false;
        break;
      }
    }
    if (quiet && !error) return true;
    usleep(1000);
  }
  return false;
}

namespace {

std::multiset<std::string> ListThreadNames() {
  std::multiset<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string name = ReadFileText(entry.path().string() + "/comm");
    if (name.empty()) continue;  // it ended
    if (name.back() == '\n') name.pop_back();
    names.insert(std::move(name));
  }
  return names;
}

}  // namespace

std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> last = ListThreadNames();
  for (int round = 0; round < 100; ++round) {
    std::multiset<std::string> now = ListThreadNames();
    if (now == last) break;
    last = std::move(now);
  }
  return last;
}

int ThreadsNamed(const std::string& prefix) {
  int count = 0;
  for (const std::string& name : ThreadNames())
    if (name.compare(0, prefix.size(), prefix) == 0) ++count;
  return count;
}

const std::string& ProcessStoreFolder() {
  struct Folder {
    TempDir* dir = new TempDir;
    pid_t owner = getpid();
    ~Folder() {
      if (getpid() == owner) delete dir;
    }
  };
  static Folder folder;
  return folder.dir->path();
}

}  // namespace tavo::test
