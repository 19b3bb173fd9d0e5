// A program's record locks on a Twine file belong to its process, and the
// close of any descriptor of the file in that process drops them all. The
// descriptors that the synchroniser and the migration open on the local
// file for their own work must leave the program's locks in place, and
// must not outlive the program's own descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>

#include "tests/twine/TwineFolder.h"
#include "tests/twine/TwineProcesses.h"
#include "twine/HandledResult.h"
#include "twine/LocalDescriptors.h"
#include "twine/ShadowCreation.h"
#include "twine/TwineClientFile.h"

namespace tavo::test {
namespace {

// Descriptors of this process open on the file at path.
int DescriptorsOn(const std::string& path) {
  struct stat want;
  if (stat(path.c_str(), &want) != 0) return -1;
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      struct stat st;
      if (e->d_name[0] != '.' && fstat(atoi(e->d_name), &st) == 0 && st.st_dev == want.st_dev &&
          st.st_ino == want.st_ino)
        ++n;
    }
    closedir(d);
  }
  return n;
}

// Whether another process sees a write lock of this one on [start, start + len) of path.
bool OthersSeeMyLock(const std::string& path, off_t start, off_t len) {
  const pid_t me = getpid();
  Child probe([&] {
    int fd = open(path.c_str(), O_RDWR);
    struct flock q{};
    q.l_type = F_WRLCK;
    q.l_whence = SEEK_SET;
    q.l_start = start;
    q.l_len = len;
    if (fd < 0 || fcntl(fd, F_GETLK, &q) != 0) return 2;
    return q.l_type == F_WRLCK && q.l_pid == me ? 0 : 1;
  });
  return probe.Result() == 0;
}

TEST(LocalDescriptors, AProgramsRecordLockOutlivesTavosOwnWorkOnTheFile) {
  struct {
    const char* work;
    std::function<void(TwineFolder&, twine::TTFSSynchronizerManager&)> run;
  } cases[] = {
      {"truncate by path",
       [](TwineFolder& folder, twine::TTFSSynchronizerManager& m) {
         EXPECT_EQ(twine::ResultOf(m.Truncate(folder.Path("f"), 50, &folder.cloud())), 0);
       }},
      {"truncate through a second name",
       [](TwineFolder& folder, twine::TTFSSynchronizerManager& m) {
         ASSERT_EQ(link(folder.Path("f").c_str(), folder.Path("g").c_str()), 0);
         EXPECT_EQ(twine::ResultOf(m.Truncate(folder.Path("g"), 50, &folder.cloud())), 0);
       }},
      {"a migration the locks refuse",
       [](TwineFolder& folder, twine::TTFSSynchronizerManager&) {
         EXPECT_FALSE(twine::MigrateFileToObject(folder.Path("f"), folder.UriFor("f"), folder.cloud()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.work);
    TwineFolder folder;
    auto m = folder.Manager(false);
    WriteFileText(folder.Path("f"), std::string(100, 'x'));
    twine::TwineClientFile file(folder.Path("f"), O_RDWR, 0, m.get(), &folder.cloud());
    ASSERT_TRUE(file.Open()) << errno;
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 10;
    ASSERT_EQ(file.recordLock(F_SETLK, l), 0) << errno;
    ASSERT_TRUE(OthersSeeMyLock(folder.Path("f"), 9, 10));

    c.run(folder, *m);
    EXPECT_TRUE(OthersSeeMyLock(folder.Path("f"), 9, 10)) << "the program's lock was dropped";

    EXPECT_EQ(file.close(), 0);
    EXPECT_EQ(DescriptorsOn(folder.Path("f")), 0) << "a descriptor of Tavo's stays open";
    m->Stop();
  }
}

// A fork child (a shell starting a command) closes Tavo's descriptors as
// its Twine folder starts again. The list's mutex, held by another thread
// of the parent at the fork, was never released in the child, which hung
// for ever. Each child here closes one descriptor under alarm(20).
TEST(LocalDescriptors, AForkChildClosesWhileAnotherThreadOfTheParentWasClosing) {
  // Once before the thread: the first close resolves the C library's
  // functions, and a child forked during that would wait on the resolver.
  twine::CloseLocalDescriptor(open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop) twine::CloseLocalDescriptor(open("/dev/null", O_RDONLY | O_CLOEXEC));
  });
  int hung = 0;
  for (int i = 0; i < 50; ++i) {
    Child child([] {
      alarm(20);
      twine::ResetLocalDescriptorsInChild();
      twine::CloseLocalDescriptor(open("/dev/null", O_RDONLY | O_CLOEXEC));
      return 0;
    });
    if (int r = child.Result(); r != 0) {
      ++hung;
      ADD_FAILURE() << "child " << i << " ended with " << r;
    }
  }
  stop = true;
  closer.join();
  EXPECT_EQ(hung, 0);
}

}  // namespace
}  // namespace tavo::test
