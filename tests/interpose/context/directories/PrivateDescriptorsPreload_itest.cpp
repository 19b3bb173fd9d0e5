// A program under preload that closes every descriptor it does not know
// of, as daemons and their helpers do without an exec (closefrom(3),
// close_range(3, ~0U, 0), a loop of close over every number): the
// library's own descriptors (its placeholders, the files behind the cloud
// files the program keeps open) stay open, cloud files still open, write
// and read back, and the files the program opens next never receive what
// the library writes. On the
// test cloud; the test program runs itself under preload.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/TestEnv.h"
#include "tests/support/UnderPreload.h"

using namespace tavo::test;

namespace {

constexpr const char* kVariable = "TAVO_TEST_CLOSE_ALL";

// The program's answers: what it read, and a line for each fault.
void WriteCloud(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      close(fd) != 0)
    printf("writing %s: %s\n", path.c_str(), strerror(errno));
}

void PrintCloud(const std::string& path) {
  char buffer[64] = {};
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0 || read(fd, buffer, sizeof buffer - 1) < 0 || close(fd) != 0) {
    printf("reading %s: %s\n", path.c_str(), strerror(errno));
    return;
  }
  printf("%s\n", buffer);
}

// The numbers at or above 100 open now and close-on-exec: the library's
// own (one the test's runner left open is inherited, so not close-on-exec).
std::vector<int> HighNumbers() {
  std::vector<int> numbers;
  DIR* listing = opendir("/proc/self/fd");
  if (!listing) return numbers;
  while (dirent* entry = readdir(listing)) {
    int fd = atoi(entry->d_name);
    if (fd >= 100 && fd != dirfd(listing) && (fcntl(fd, F_GETFD) & FD_CLOEXEC)) numbers.push_back(fd);
  }
  closedir(listing);
  return numbers;
}

// The variable holds "HOW CLOUD LOCAL": HOW is closefrom, close_range,
// close-loop, or dup2-over (a file of the program's duplicated onto each of
// the library's numbers); CLOUD a cloud folder, LOCAL a local one. A cloud
// file stays open at 3, below the numbers closed, and is written after them.
struct CloseAllWhenAsked {
  CloseAllWhenAsked() {
    const char* text = getenv(kVariable);
    if (!text) return;
    std::string how(text), cloud, local;
    cloud = how.substr(how.find(' ') + 1);
    how.resize(how.find(' '));
    local = cloud.substr(cloud.find(' ') + 1);
    cloud.resize(cloud.find(' '));

    WriteCloud(cloud + "/first", "one");
    PrintCloud(cloud + "/first");
    int kept = open((cloud + "/kept").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (kept != 3 && (dup2(kept, 3) != 3 || close(kept) != 0)) printf("no cloud file at 3\n");
    const std::vector<int> library = HighNumbers();
    if (library.empty()) printf("the library holds no descriptor of its own\n");

    std::vector<std::string> names;
    if (how == "dup2-over") {
      // The number must stay the library's: taken over, the library would
      // write the program's cloud file into this one.
      names.push_back(local + "/over");
      int over = open(names.back().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      for (int fd : library) {
        int answer = dup2(over, fd);
        if (answer != -1 || errno != EBUSY) printf("dup2 onto the library's %d answered %d\n", fd, answer);
      }
      close(over);
    } else if (how == "closefrom") {
      closefrom(4);
    } else if (how == "close_range") {
      if (close_range(4, ~0U, 0) != 0) printf("close_range: %s\n", strerror(errno));
    } else {
      for (int fd = 4; fd < 1024; ++fd) (void)close(fd);
    }
    for (int fd : library)
      if (fcntl(fd, F_GETFD) == -1) printf("the library's %d was closed\n", fd);

    // The program's next files, enough to take every number the library
    // held had it lost them.
    int highest = 0;
    for (int fd : library) highest = fd > highest ? fd : highest;
    for (int fd = 0; fd <= highest && names.size() < 2000;) {
      std::string name = local + "/p" + std::to_string(names.size());
      fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) break;
      names.push_back(name);
    }

    if (write(3, "kept", 4) != 4 || close(3) != 0) printf("writing at 3: %s\n", strerror(errno));
    PrintCloud(cloud + "/kept");
    WriteCloud(cloud + "/second", "two");
    PrintCloud(cloud + "/second");
    for (const std::string& name : names) {
      struct stat st;
      if (stat(name.c_str(), &st) == 0 && st.st_size != 0)
        printf("%s received %lld bytes\n", name.c_str(), static_cast<long long>(st.st_size));
    }
    fflush(stdout);
    _exit(0);
  }
} closeAllWhenAsked;

TEST(PrivateDescriptorsPreload, WholesaleClosesAndDuplicatesLeaveTheLibrarysDescriptors) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  for (const char* how : {"closefrom", "close_range", "close-loop", "dup2-over"}) {
    SCOPED_TRACE(how);
    TempDir cloud, local;
    const std::string asked = std::string(how) + " testLocal://?" + cloud.path() + " " + local.path();
    EXPECT_EQ(RunUnderPreload(std::string(kVariable) + "='" + asked + "'", SelfProgram()), "one\nkept\ntwo\n");
  }
}

}  // namespace
