#include "interpose/context/directories/DirectoryStreams.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ContextTestHost.h"
#include "tests/support/TestEnv.h"

namespace {

class DirectoryStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    Touch("a");
    Touch("b");
    ASSERT_EQ(mkdir((tmp_ / "sub").c_str(), 0755), 0);
  }
  void Touch(const std::string& name) { std::ofstream(tmp_ / name) << "x"; }
  std::string Cloud(const std::string& name = "") {
    return "testLocal://?" + dir_ + (name.empty() ? "" : "/" + name);
  }
  std::vector<std::string> Names(DIR* dir) {
    std::vector<std::string> names;
    while (struct dirent* d = streams_.Readdir(dir)) names.push_back(d->d_name);
    return names;
  }
  static bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // Descriptors of this process open on the test's folder: counting them
  // rather than every descriptor keeps whatever else the process opens
  // meanwhile (a pool's thread, the test runner) out of the figure.
  int DescriptorsOnTheFolder() const {
    int count = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    while (struct dirent* e = fds ? ::readdir(fds) : nullptr) {
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == dir_) ++count;
    }
    if (fds) ::closedir(fds);
    return count;
  }

  tavo::test::TempDir tmp_;
  std::string dir_;
  ContextTestHost host_;
  DirectoryStreams streams_{host_};
};

TEST_F(DirectoryStreamsTest, CloudFolderListsDotsFirstThenEntriesWithTypes) {
  errno = EBADF;
  DIR* dir = streams_.Open(-1, Cloud().c_str(), true, 0);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(errno, 0);
  std::vector<std::string> names;
  std::map<std::string, unsigned char> types;
  while (struct dirent64* d = streams_.Readdir64(dir)) {
    names.push_back(d->d_name);
    types[d->d_name] = d->d_type;
    EXPECT_EQ(d->d_reclen, 280);
  }
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], ".");
  EXPECT_EQ(names[1], "..");
  EXPECT_EQ(types["sub"], DT_DIR);
  EXPECT_EQ(types["a"], DT_REG);

  // The placeholder descriptor answers fstat and is closed once.
  int fd = streams_.Dirfd(dir);
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  EXPECT_FALSE(streams_.ReadsThroughAtOnce(dir));
  EXPECT_EQ(streams_.Closedir(dir), 0);
  EXPECT_EQ(host_.closes, 1);
  EXPECT_FALSE(streams_.Knows(dir));
}

// A plain local folder reads as the C library's stream does. It used to
// be copied into a listing at open (a 280-byte record per name), with a
// duplicate of the stream's descriptor that exec'd programs inherited, and
// rewinddir did not show a file made meanwhile.
TEST_F(DirectoryStreamsTest, LocalFolderReadsTheRealStream) {
  DIR* dir = streams_.Open(-100, dir_.c_str(), false, 0);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(DescriptorsOnTheFolder(), 1);
  EXPECT_EQ(streams_.Dirfd(dir), ::dirfd(dir));
  std::vector<std::string> names = Names(dir);
  EXPECT_EQ(names.size(), 5u);
  EXPECT_TRUE(Has(names, "a") && Has(names, ".") && Has(names, "sub"));
  Touch("late");
  streams_.Rewinddir(dir);
  EXPECT_TRUE(Has(Names(dir), "late"));
  EXPECT_TRUE(streams_.ReadsThroughAtOnce(dir));
  EXPECT_EQ(streams_.Closedir(dir), 0);
  EXPECT_EQ(host_.closes, 0);
  EXPECT_FALSE(streams_.Knows(dir));
  EXPECT_FALSE(streams_.ReadsThroughAtOnce(dir));
}

// More local streams than the lock-free slots that recognise them: those
// that found their slot taken still read the real stream (not ENOENT, as
// an unknown pointer would), and every slot is given back at closedir, so
// streams opened afterwards are recognised at once again.
TEST_F(DirectoryStreamsTest, LocalStreamsBeyondTheirSlotsReadTheRealStream) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<DIR*> open;
    for (int i = 0; i < 100; ++i) {
      open.push_back(streams_.Open(-100, dir_.c_str(), false, 0));
      ASSERT_NE(open.back(), nullptr);
    }
    int atOnce = 0;
    for (DIR* dir : open) {
      atOnce += streams_.ReadsThroughAtOnce(dir);
      EXPECT_EQ(Names(dir).size(), 5u);
    }
    EXPECT_GT(atOnce, 0);
    EXPECT_LT(atOnce, 100);
    for (DIR* dir : open) EXPECT_EQ(streams_.Closedir(dir), 0);
    for (DIR* dir : open) EXPECT_FALSE(streams_.ReadsThroughAtOnce(dir));
  }
}

TEST_F(DirectoryStreamsTest, OpenFailures) {
  struct {
    const char* what;
    std::string path;
    bool cloud;
    int error;
  } cases[] = {
      {"missing local", dir_ + "/none", false, ENOENT},
      {"local file", dir_ + "/a", false, ENOTDIR},
      {"missing cloud", Cloud("none"), true, ENOENT},  // the back end's reason
      {"cloud file", Cloud("a"), true, ENOTDIR},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(streams_.Open(-1, c.path.c_str(), c.cloud, 0), nullptr) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }
  errno = 0;
  EXPECT_EQ(streams_.Open(-1, nullptr, false, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// scandirat's form: a path relative to a local directory descriptor. It
// used to fail with ENOENT whatever the path, since only a path relative to
// the working directory was opened with the real stream.
TEST_F(DirectoryStreamsTest, PathRelativeToALocalDescriptor) {
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_NE(fd, -1);
  const struct {
    const char* path;
    const char* has;  // a name the listing shows, or null when the open fails
    int error;
  } cases[] = {
      {".", "sub", 0},
      {"sub", ".", 0},
      {"none", nullptr, ENOENT},
      {"a", nullptr, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    DIR* dir = streams_.Open(fd, c.path, false, 0);
    if (!c.has) {
      EXPECT_EQ(dir, nullptr);
      EXPECT_EQ(errno, c.error);
      continue;
    }
    ASSERT_NE(dir, nullptr);
    EXPECT_TRUE(Has(Names(dir), c.has));
    EXPECT_EQ(streams_.Closedir(dir), 0);
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);  // the program's descriptor stays open
  ::close(fd);
}

TEST_F(DirectoryStreamsTest, VirtualRootListsSchemesThenDots) {
  DIR* dir = streams_.Open(-1, "/tavo", false, 0);
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names = Names(dir);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[names.size() - 2], ".");
  EXPECT_EQ(names.back(), "..");
  EXPECT_TRUE(Has(names, "testLocal"));
  for (const auto& [fs, scheme] : host_.Router().ListEnabledSchemes())
    EXPECT_EQ(Has(names, std::string(scheme)), fs->fileType("", false)) << scheme;
  EXPECT_EQ(streams_.Closedir(dir), 0);

  // Off with the cloud switch: the virtual root is nothing at all.
  host_.settings.cloud = false;
  errno = 0;
  EXPECT_EQ(streams_.Open(-1, "/tavo", false, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DirectoryStreamsTest, AboveTheRootShowsTheNextComponent) {
  // Root <tmp>/mnt/tavo, as the local file system names it.
  host_.settings.cloudRootLocal = dir_.substr(1) + "/mnt/tavo";
  struct {
    std::string path;
    std::string shown;
    size_t times;
  } cases[] = {
      {dir_, "mnt", 1},       // no real "mnt": added at the end
      {dir_ + "/mnt", "tavo", 1},  // not a real directory: a placeholder listing
      {"/", dir_.substr(1, dir_.find('/', 1) - 1), 1},  // a real entry: not twice
  };
  for (const auto& c : cases) {
    DIR* dir = streams_.Open(-1, c.path.c_str(), false, 0);
    ASSERT_NE(dir, nullptr) << c.path;
    std::vector<std::string> names = Names(dir);
    EXPECT_EQ(static_cast<size_t>(std::count(names.begin(), names.end(), c.shown)), c.times)
        << c.path;
    if (c.path == dir_) {
      EXPECT_EQ(names.back(), "mnt");
    }
    EXPECT_EQ(streams_.Closedir(dir), 0);
  }
}

TEST_F(DirectoryStreamsTest, CloudListingRefreshesOnlyAtPositionZero) {
  DIR* atZero = streams_.Open(-1, Cloud().c_str(), true, 0);
  DIR* reading = streams_.Open(-1, Cloud().c_str(), true, 0);
  ASSERT_NE(atZero, nullptr);
  ASSERT_NE(reading, nullptr);
  ASSERT_STREQ(streams_.Readdir(reading)->d_name, ".");

  Touch("new");
  streams_.MarkParentListingsDirty(Cloud("new").c_str(), true);
  EXPECT_TRUE(Has(Names(atZero), "new"));
  // "." carries a telldir value: the reader keeps its listing until rewound.
  EXPECT_FALSE(Has(Names(reading), "new"));
  streams_.Rewinddir(reading);
  EXPECT_TRUE(Has(Names(reading), "new"));

  // Without a mark, age alone: only after six seconds.
  Touch("newer");
  streams_.Rewinddir(atZero);
  EXPECT_FALSE(Has(Names(atZero), "newer"));
  host_.now += DirectoryStreams::kMaxListingAgeNs + 1;
  streams_.Rewinddir(atZero);
  EXPECT_TRUE(Has(Names(atZero), "newer"));
  EXPECT_EQ(streams_.Closedir(atZero), 0);
  EXPECT_EQ(streams_.Closedir(reading), 0);
}

TEST_F(DirectoryStreamsTest, TelldirSeekdirRoundTrip) {
  for (int i = 0; i < 70; ++i) Touch("f" + std::to_string(i));
  for (bool cloud : {true, false}) {
    DIR* dir = cloud ? streams_.Open(-1, Cloud().c_str(), true, 0)
                     : streams_.Open(-1, dir_.c_str(), false, 0);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(streams_.Telldir(dir), 0);
    for (int after : {3, 55}) {
      streams_.Rewinddir(dir);
      for (int i = 0; i < after; ++i) ASSERT_NE(streams_.Readdir(dir), nullptr);
      long mark = streams_.Telldir(dir);
      std::string next = streams_.Readdir(dir)->d_name;
      for (int i = 0; i < 5; ++i) (void)streams_.Readdir(dir);
      streams_.Seekdir(dir, mark);
      EXPECT_EQ(streams_.Readdir(dir)->d_name, next) << cloud << " " << after;
      // A value cut to 31 bits still finds its entry.
      streams_.Seekdir(dir, mark & 0x7fffffff);
      EXPECT_EQ(streams_.Readdir(dir)->d_name, next) << cloud << " " << after;
    }
    long before = streams_.Telldir(dir);
    errno = 0;
    streams_.Seekdir(dir, 12345);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(streams_.Telldir(dir), before);
    EXPECT_EQ(streams_.Closedir(dir), 0);
  }
}

TEST_F(DirectoryStreamsTest, ReaddirRCopiesUpToTheNameEnd) {
  for (bool cloud : {true, false}) {
    SCOPED_TRACE(cloud ? "cloud" : "local");
    DIR* dir = cloud ? streams_.Open(-1, Cloud().c_str(), true, 0)
                     : streams_.Open(-1, dir_.c_str(), false, 0);
    ASSERT_NE(dir, nullptr);
    union {
      struct dirent d;
      struct dirent64 d64;
      unsigned char bytes[sizeof(struct dirent64)];
    } record;
    for (int i = 0; i < 4; ++i) {
      std::memset(record.bytes, 0xab, sizeof record.bytes);
      size_t copied;
      if (i % 2 == 0) {
        struct dirent* result = nullptr;
        ASSERT_EQ(streams_.ReaddirR(dir, &record.d, &result), 0);
        ASSERT_EQ(result, &record.d);
        copied = 19 + std::strlen(record.d.d_name) + 1;
      } else {
        struct dirent64* result = nullptr;
        ASSERT_EQ(streams_.Readdir64R(dir, &record.d64, &result), 0);
        ASSERT_EQ(result, &record.d64);
        copied = 19 + std::strlen(record.d64.d_name) + 1;
      }
      EXPECT_NE(record.bytes[copied - 2], 0xab);
      EXPECT_EQ(record.bytes[copied], 0xab) << "byte past the name's NUL was written";
    }
    while (streams_.Readdir(dir)) {
    }
    struct dirent* result = &record.d;
    EXPECT_EQ(streams_.ReaddirR(dir, &record.d, &result), 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(streams_.Closedir(dir), 0);
  }
}

TEST_F(DirectoryStreamsTest, UnknownPointers) {
  alignas(8) char block[8];
  DIR* bogus = reinterpret_cast<DIR*>(block);
  errno = 0;
  EXPECT_EQ(streams_.Readdir64(bogus), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(streams_.Telldir(bogus), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(streams_.Dirfd(bogus), -1);
  EXPECT_EQ(errno, EINVAL);
  struct dirent record;
  struct dirent* result = &record;
  EXPECT_EQ(streams_.ReaddirR(bogus, &record, &result), ENOENT);
  EXPECT_EQ(result, &record);
  streams_.Rewinddir(bogus);  // nothing happens
  streams_.Seekdir(bogus, 5);
}

TEST_F(DirectoryStreamsTest, FdopendirOnCloudAndLocalDescriptors) {
  int cloudFd = ::open("/dev/null", O_RDONLY);
  host_.cloudFds[cloudFd] = Cloud();
  DIR* dir = streams_.OpenFd(cloudFd);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(streams_.Dirfd(dir), cloudFd);
  std::vector<std::string> names = Names(dir);
  EXPECT_TRUE(Has(names, "sub") && Has(names, "."));
  EXPECT_EQ(streams_.Closedir(dir), 0);
  EXPECT_EQ(host_.closes, 1);  // closedir closes the program's descriptor

  int localFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  const struct stat local = tavo::test::FileOf(localFd);
  dir = streams_.OpenFd(localFd);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(streams_.Dirfd(dir), localFd);
  EXPECT_TRUE(Has(Names(dir), "a"));
  EXPECT_EQ(streams_.Closedir(dir), 0);
  EXPECT_FALSE(tavo::test::StillOpenOn(localFd, local));  // the real closedir closed it

  errno = 0;
  EXPECT_EQ(streams_.OpenFd(-1), nullptr);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace

// The C library's stream holds records only as long as their names; the
// listing used to copy a whole 280-byte record from each, reading past the
// end of the last one in the stream's buffer. Here the record ends right
// before a page that cannot be read.
TEST(DirectoryListingTest, RecordIsCopiedOnlyUpToItsName) {
  const long page = sysconf(_SC_PAGESIZE);
  void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(area) + page, page, PROT_NONE), 0);
  const char name[] = "short";
  const size_t bytes = offsetof(struct dirent64, d_name) + sizeof name;
  // 8-byte aligned, ending within 8 bytes of the guard page.
  char* at = static_cast<char*>(area) + page - ((bytes + 7) & ~size_t{7});
  struct dirent64 header {};
  header.d_ino = 42;
  header.d_off = 7;
  header.d_reclen = static_cast<unsigned short>(bytes);
  header.d_type = DT_REG;
  std::memcpy(at, &header, offsetof(struct dirent64, d_name));
  std::memcpy(at + offsetof(struct dirent64, d_name), name, sizeof name);
  DirectoryListing listing;
  listing.PushEntry(*reinterpret_cast<const struct dirent64*>(at));
  ASSERT_EQ(listing.Count(), 1u);
  const struct dirent* plain = reinterpret_cast<const struct dirent*>(&listing.Entry(0));
  EXPECT_STREQ(plain->d_name, "short");
  EXPECT_EQ(plain->d_ino, 42u);
  EXPECT_EQ(plain->d_off, 7);
  EXPECT_EQ(plain->d_reclen, 280);
  EXPECT_EQ(plain->d_type, DT_REG);
  munmap(area, 2 * page);
}

// Records lie one after another, each as long as its name: every name
// length from none to the longest comes back whole, beside its neighbours,
// and a whole struct dirent can be copied from any record, the last one
// too (a sanitizer build sees a read past the listing's end).
TEST(DirectoryListingTest, PackedRecordsKeepEveryNameAndAWholeRecordReadable) {
  DirectoryListing listing;
  std::vector<std::string> names;
  for (size_t length = 0; length <= NAME_MAX + 1; ++length)
    names.push_back(std::string(length, static_cast<char>('a' + length % 26)));
  for (size_t i = 0; i < names.size(); ++i)
    listing.PushEntry(1000 + i, 7 + i, i % 2 ? DT_DIR : DT_REG, names[i].c_str());
  ASSERT_EQ(listing.Count(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    struct dirent64 copy;
    std::memcpy(&copy, &listing.Entry(i), sizeof copy);
    EXPECT_EQ(copy.d_name, names[i].substr(0, NAME_MAX)) << "length " << names[i].size();
    EXPECT_EQ(copy.d_ino, 1000 + i);
    EXPECT_EQ(copy.d_off, static_cast<off64_t>(7 + i));
    EXPECT_EQ(copy.d_type, i % 2 ? DT_DIR : DT_REG);
    EXPECT_EQ(copy.d_reclen, sizeof copy);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&listing.Entry(i)) % alignof(struct dirent64), 0u);
  }

  // Keeping some entries, one shortened in place.
  listing.KeepEntries([](struct dirent64& record) {
    const size_t length = std::strlen(record.d_name);
    if (length == 3) std::strcpy(record.d_name, "x");
    return length % 3 == 0;
  });
  // Lengths 0, 3, ... 255, and the name too long for a record, cut to 255.
  ASSERT_EQ(listing.Count(), NAME_MAX / 3 + 2);
  EXPECT_STREQ(listing.Entry(0).d_name, "");
  EXPECT_STREQ(listing.Entry(1).d_name, "x");
  EXPECT_EQ(listing.Entry(2).d_name, names[6]);
  EXPECT_EQ(listing.Entry(2).d_ino, 1006u);
}
