// Cloud files and folders whose last descriptor a program closes behind
// close (close_range, closefrom, the closedir of an fdopendir stream) and,
// to compare, with close, under preload on S3 (moto and the RADOS
// gateway), checked from outside: what was written is stored, and the old
// file or folder that another was renamed over while open leaves no
// hidden object; and every one of these closes releases the closing
// process's locks on the file or folder, as the kernel does, while a fork
// child's close of its inherited copy leaves its parent's locks held. The
// test program runs itself under preload as the closing program.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "tests/support/S3PreloadTest.h"
#include "tests/support/UnderPreload.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

// The programs below end with exit status 1 and a line saying what failed.
void Check(bool ok, const char* what) {
  if (ok) return;
  printf("%s failed: %s\n", what, strerror(errno));
  exit(1);
}

constexpr const char* kCloseVariable = "TAVO_TEST_CLOSE_BEHIND";

// The closing program. The variable holds "HOW FOLDER": HOW is close,
// close_range, closefrom or closedir. It writes FOLDER/written, and opens
// FOLDER/target for writing, writes it and renames FOLDER/source over it;
// it opens the empty folder FOLDER/shelf and renames the empty folder
// FOLDER/box over it. Then the three descriptors are closed by HOW;
// closedir closes the folder's through a stream of fdopendir, the files'
// with close. Exit 0 when every call went through.
struct CloseWhenAsked {
  CloseWhenAsked() {
    const char* text = getenv(kCloseVariable);
    if (!text) return;
    std::string how(text);
    std::string folder = how.substr(how.find(' ') + 1);
    how.resize(how.find(' '));
    int written = open((folder + "/written").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Check(written >= 0 && write(written, "data", 4) == 4, "writing");
    int target = open((folder + "/target").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Check(target >= 0 && write(target, "old", 3) == 3, "writing the target");
    Check(rename((folder + "/source").c_str(), (folder + "/target").c_str()) == 0, "rename");
    Check(mkdir((folder + "/shelf").c_str(), 0755) == 0 && mkdir((folder + "/box").c_str(), 0755) == 0,
          "mkdir");
    int shelf = open((folder + "/shelf").c_str(), O_RDONLY | O_DIRECTORY);
    Check(shelf >= 0, "opening the folder");
    Check(rename((folder + "/box").c_str(), (folder + "/shelf").c_str()) == 0, "rename of the folder");
    int low = std::min({written, target, shelf});
    int high = std::max({written, target, shelf});
    if (how == "close") {
      Check(close(written) == 0 && close(target) == 0 && close(shelf) == 0, "close");
    } else if (how == "close_range") {
      Check(close_range(static_cast<unsigned>(low), static_cast<unsigned>(high), 0) == 0,
            "close_range");
    } else if (how == "closefrom") {
      closefrom(low);
    } else {
      Check(close(written) == 0 && close(target) == 0, "close");
      DIR* stream = fdopendir(shelf);
      Check(stream != nullptr && closedir(stream) == 0, "fdopendir and closedir");
    }
    exit(0);
  }
} closeWhenAsked;

constexpr const char* kLockVariable = "TAVO_TEST_LOCK_BEHIND";
constexpr const char* kProbeVariable = "TAVO_TEST_LOCK_PROBE";

// The locking program. kLockVariable holds "HOW PATH": it opens PATH (a
// file for writing, a folder for reading), takes an fcntl lock on all of
// it (a write lock on the file, a read lock on the folder) and flock's
// exclusive lock, then closes the descriptor by HOW: close, close_range,
// closefrom or closedir (of an fdopendir stream); close_range-pair closes
// it with a duplicate made after the locks were taken. "fork-HOW" closes
// it by HOW in a fork child instead, and by close when the child has gone.
// Before and after each close another process reports what it finds of
// the locks: one "fcntl held|free, flock held|free" line; last, a new open
// of its own tells whether its flock is free here: "flock here free|held".
// With kProbeVariable set to PATH, the program is that other process.
struct LockWhenAsked {
  static void Probe(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0, "the probe's open");
    struct flock asked {};
    asked.l_type = F_WRLCK;
    asked.l_whence = SEEK_SET;
    Check(fcntl(fd, F_GETLK, &asked) == 0, "F_GETLK");
    bool flockFree = flock(fd, LOCK_EX | LOCK_NB) == 0;
    Check(flockFree || errno == EWOULDBLOCK, "flock");
    printf("fcntl %s, flock %s\n", asked.l_type == F_UNLCK ? "free" : "held",
           flockFree ? "free" : "held");
    exit(0);
  }
  static void AskProbe(const std::string& path) {
    fflush(stdout);
    std::string command =
        std::string(kProbeVariable) + "='" + path + "' /proc/" + std::to_string(getpid()) + "/exe";
    Check(system(command.c_str()) == 0, "the probe");
  }
  static void CloseBy(const std::string& how, int fd) {
    if (how == "close") {
      Check(close(fd) == 0, "close");
    } else if (how == "close_range") {
      Check(close_range(static_cast<unsigned>(fd), static_cast<unsigned>(fd), 0) == 0, "close_range");
    } else if (how == "close_range-pair") {
      int second = fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
      Check(second > fd, "F_DUPFD_CLOEXEC");
      Check(close_range(static_cast<unsigned>(fd), static_cast<unsigned>(second), 0) == 0,
            "close_range");
    } else if (how == "closefrom") {
      closefrom(fd);
    } else {
      DIR* stream = fdopendir(fd);
      Check(stream != nullptr && closedir(stream) == 0, "fdopendir and closedir");
    }
  }
  LockWhenAsked() {
    if (const char* probe = getenv(kProbeVariable)) Probe(probe);
    const char* text = getenv(kLockVariable);
    if (!text) return;
    std::string how(text);
    std::string path = how.substr(how.find(' ') + 1);
    how.resize(how.find(' '));
    const bool folder = how.find("closedir") != std::string::npos;
    int fd = open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
    Check(fd >= 0, "open");
    struct flock lock {};
    lock.l_type = folder ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    Check(fcntl(fd, F_SETLK, &lock) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0, "locking");
    AskProbe(path);
    if (how.rfind("fork-", 0) == 0) {
      pid_t child = fork();
      Check(child >= 0, "fork");
      if (child == 0) {
        CloseBy(how.substr(5), fd);
        _exit(0);
      }
      int status = -1;
      Check(waitpid(child, &status, 0) == child && status == 0, "the fork child");
      AskProbe(path);
      how = "close";
    }
    CloseBy(how, fd);
    AskProbe(path);
    // A new open of this process's own finds the flock lock gone as well,
    // after closefrom too: Tavo's own descriptors outlive it.
    int again = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Check(again >= 0, "the second open");
    printf("flock here %s\n", flock(again, LOCK_EX | LOCK_NB) == 0 ? "free" : "held");
    exit(0);
  }
} lockWhenAsked;

class CloseBehindPreload : public S3PreloadTest {
 protected:
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }
};

TEST_P(CloseBehindPreload, LastDescriptorClosedBehindCloseStoresAndCleansUp) {
  for (const char* how : {"close", "close_range", "closefrom", "closedir"}) {
    SCOPED_TRACE(how);
    const std::string folder = std::string("by-") + how;
    Put(folder + "/source", "new");
    EXPECT_EQ(Run(std::string(kCloseVariable) + "='" + how + " " + Uri(folder) + "' " + SelfProgram()),
              "");
    std::set<std::string> left;
    for (const std::string& key : Keys(bucket_))
      if (key.rfind(folder + "/", 0) == 0) left.insert(key.substr(folder.size() + 1));
    EXPECT_EQ(left, (std::set<std::string>{"shelf/", "target", "written"})) << "no hidden object left";
    EXPECT_EQ(Run("cat " + Uri(folder + "/written") + " " + Uri(folder + "/target")), "datanew");
  }
}

TEST_P(CloseBehindPreload, EveryCloseReleasesTheProcesssLocks) {
  const std::string held = "fcntl held, flock held\n";
  const std::string released = "fcntl free, flock free\nflock here free\n";
  struct {
    const char* how;
    std::string expected;
  } cases[] = {
      {"close", held + released},
      {"close_range", held + released},
      {"close_range-pair", held + released},
      {"closefrom", held + released},
      {"closedir", held + released},
      // The child's copy goes; the parent's locks stay until its own close.
      {"fork-close", held + held + released},
      {"fork-close_range", held + held + released},
      {"fork-closedir", held + held + released},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string folder = std::string("lock-") + c.how;
    Put(folder + "/f", "data");
    const bool onFolder = std::string(c.how).find("closedir") != std::string::npos;
    const std::string path = onFolder ? Uri(folder) : Uri(folder + "/f");
    EXPECT_EQ(Run(std::string(kLockVariable) + "='" + c.how + " " + path + "' " + SelfProgram()),
              c.expected);
  }
}

TAVO_S3_SERVERS(CloseBehindPreload);

}  // namespace
}  // namespace tavo::test
