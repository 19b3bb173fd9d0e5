// Paths and helpers every test program may use: where the source tree, the
// build tree, the shared test vectors and the preload library are, and a
// temporary folder that removes itself.
#pragma once

#include <sys/stat.h>

#include <set>
#include <string>

namespace tavo::test {

std::string SourceDir();
std::string BinaryDir();
std::string TestDataDir();
// Path of the built preload library; empty in sanitizer builds.
std::string PreloadPath();

// Path of a helper program or library built from tests/**/NAME_prog.c(pp)
// or NAME_fixture.c(pp), for example FixturePath("echo_prog").
std::string FixturePath(const std::string& name);

// A fresh folder under $TMPDIR (or /tmp), or under base, removed with
// everything in it when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);
// Everything left to read from a descriptor (a pipe's other end closed),
// then closes it.
std::string ReadAllAndClose(int fd);
// Replaces a file's content (creating it).
void WriteFileText(const std::string& path, const std::string& text);

// Runs a shell command line; returns its standard output, and stores the
// exit status (as from waitpid's WEXITSTATUS, or -1) in *status when given.
std::string RunCommand(const std::string& command, int* status = nullptr);

// A bucket or container name no other test process has used: prefix, the
// process id, a random tag drawn once per process and a counter. Process
// ids come round again within one CI run, and the metadata store in
// /dev/shm outlives the processes, so a name made of the id alone could
// meet records an earlier test left for its namesake.
std::string UniqueStoreName(const std::string& prefix);

// A folder for the metadata store of the programs this test process starts
// under preload, made on first use and removed when the process exits (a
// fork child's exit leaves it).
[[nodiscard]] const std::string& ProcessStoreFolder();

// The file a descriptor is open on, and whether fd still names that file:
// once fd is closed, another thread of the test process may be given the
// same number for something else, so "the number is free" is no test.
struct stat FileOf(int fd);
bool StillOpenOn(int fd, const struct stat& file);

// Waits (up to about five seconds) until every other thread of the process
// sleeps in a system call; answers whether they all did. A test that forks
// while threads run calls it first: the address sanitizer's allocator takes
// no lock around fork, so a child that allocates can wait forever on a lock
// a parent thread held at that moment.
bool WaitUntilOtherThreadsSleep();

// The names of this process's threads, one per thread. A thread that ends
// while /proc/self/task is listed can make the listing skip another that
// stays, so the listing is taken again until two in a row agree.
std::multiset<std::string> ThreadNames();
// How many of them begin with prefix.
int ThreadsNamed(const std::string& prefix);

}  // namespace tavo::test

namespace tavo::test {

// setenv and unsetenv for tests: change the process environment and the
// library's environment map together, as preload's exports do for a
// program, so the core's GetEnv sees what the test set.
int SetEnv(const char* name, const char* value, int overwrite = 1);
int UnsetEnv(const char* name);

}  // namespace tavo::test
