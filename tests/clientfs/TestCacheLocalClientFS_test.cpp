// The cache-checking test back end over a temporary folder and a private
// store: the cache's listing of the folder, how TEST_FAIL_CACHE turns a
// report into output and failure, and the mismatch every checked
// operation reports when the cache believed otherwise (one scripted table).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "clientfs/TestCachedMetadata.h"
#include "clientfs/TestLocalClientFS.h"
#include "tests/metadata/MapTestUtil.h"
#include "tests/support/TestEnv.h"

namespace {

using tavo::test::TempDir;

// Every cache-checking back end of this program has its cache.
const bool kCacheInstalled = (InstallTestCachedMetadata(), true);

// What the process writes to its standard error stream while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(2);
    file_ = std::tmpfile();
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::fclose(file_);
  }
  std::string Text() {
    std::fflush(stderr);
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  int saved_;
  FILE* file_;
};

// Restores TEST_FAIL_CACHE to unset.
struct FailSetting {
  explicit FailSetting(const char* value) {
    if (value)
      tavo::test::SetEnv("TEST_FAIL_CACHE", value);
    else
      tavo::test::UnsetEnv("TEST_FAIL_CACHE");
  }
  ~FailSetting() { tavo::test::UnsetEnv("TEST_FAIL_CACHE"); }
};

TEST(TestCachedMetadataTest, ListsTheLocalFolder) {
  TempDir dir;
  mkdir((dir / "d").c_str(), 0755);
  mkdir((dir / "d/s").c_str(), 0755);
  tavo::test::WriteFileText(dir / "d/f", "0123456789");
  maptest::MapFixture store;
  TestCacheWrapLocalClientFS fs(store.Store());
  LocalClientFS local(nullptr);
  auto client = std::make_shared<TestCloudClient>(&fs, &local);
  TestCachedMetadata& cache = dynamic_cast<TestCachedMetadata&>(*fs.Cache());
  const std::string base = "testCacheLocal://?" + dir.path();

  CloudList::RecordList records;
  ASSERT_EQ(cache.FetchDirListing(client, ParseTestCloudUri(base + "/d"), records, 0), 0);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]->kind, 'D');
  EXPECT_EQ(records[0]->path, base + "/d/");
  EXPECT_EQ(records[0]->name, ".");
  struct stat st;
  ASSERT_EQ(::stat((dir / "d/f").c_str(), &st), 0);
  for (size_t i = 1; i < 3; ++i) {
    const auto& r = records[i];
    if (r->kind == 'F') {
      EXPECT_EQ(r->path, base + "/d/f");
      EXPECT_EQ(r->size, 10u);
      EXPECT_EQ(r->name, "f");
      EXPECT_EQ(r->mtimeMs, static_cast<uint64_t>(st.st_ctime) * 1000);
    } else {
      EXPECT_EQ(r->path, base + "/d/s/");
      EXPECT_EQ(r->name, "s");
    }
  }

  records.clear();
  ASSERT_EQ(cache.FetchDirListing(client, ParseTestCloudUri(base + "/d/f"), records, 0), 0);
  ASSERT_EQ(records.size(), 1u) << "a file names itself";
  EXPECT_EQ(records[0]->kind, 'F');
  EXPECT_EQ(records[0]->path, base + "/d/f");

  records.clear();
  ASSERT_EQ(cache.FetchDirListing(client, ParseTestCloudUri(base + "/none/"), records, 0), 0);
  ASSERT_EQ(records.size(), 1u) << "a missing folder path still has its own record";
  EXPECT_EQ(records[0]->path, base + "/none/");

  records.clear();
  EXPECT_EQ(cache.FetchDirListing(nullptr, ParseTestCloudUri(base + "/d"), records, 0), 0);
  EXPECT_TRUE(records.empty()) << "only the test client lists";
}

TEST(TestCacheLocalReportTest, TheSettingDecidesOutputAndFailure) {
  struct Case {
    const char* setting;
    bool mismatchPrints, mismatchFails, differencePrints, differenceFails;
  } cases[] = {
      {nullptr, true, false, true, false}, {"1", true, true, true, false},   {"0", false, false, false, false},
      {"yes", false, true, false, false},  {"value", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    FailSetting setting(c.setting);
    StderrCapture err;
    errno = 0;
    EXPECT_EQ(ReportCacheMismatch("m '%s'\n", "x"), c.mismatchFails);
    EXPECT_EQ(errno, c.mismatchFails ? ENOTRECOVERABLE : 0);
    EXPECT_EQ(ReportCacheDifference("d '%s'\n", "y"), c.differenceFails);
    std::string text = err.Text();
    EXPECT_EQ(text.find("m 'x'") != std::string::npos, c.mismatchPrints);
    EXPECT_EQ(text.find("d 'y'") != std::string::npos, c.differencePrints);
  }
  EXPECT_STREQ(CacheStateName(CacheState::FOUND_DIR_OUTOFDATE), "FOUND_DIR_OUTOFDATE");
  EXPECT_STREQ(CacheStateName(static_cast<CacheState>(5)), "<CacheState::unmapped>");
}

class TestCacheLocal : public ::testing::Test {
 public:  // the scripted cases reach the fixture through a reference
  TestCacheLocal() : fs(store.Store()) {}
  // The inner path of a name in the folder.
  std::string P(const std::string& name) { return "?" + dir.path() + "/" + name; }
  std::string Uri(const std::string& name) { return "testCacheLocal://" + P(name); }
  // The cache learns the folder's listing.
  void List(const std::string& name) {
    DirEntryList entries;
    ASSERT_GE(fs.readDir(P(name).c_str(), &entries, 0), 0);
  }
  int Stat(const std::string& name) {
    struct stat st;
    return fs.stat(P(name).c_str(), &st, true, nullptr);
  }

  TempDir dir;
  maptest::MapFixture store;
  TestCacheWrapLocalClientFS fs;
};

TEST_F(TestCacheLocal, AgreeingOperationsReportNothingAndKeepTheCacheInformed) {
  FailSetting setting("1");
  StderrCapture err;
  mkdir((dir / "d").c_str(), 0755);
  tavo::test::WriteFileText(dir / "d/keep", "k");
  List("d");
  EXPECT_EQ(fs.GetCacheState(Uri("d"), true), CacheState::FOUND_DIR_FULL);
  EXPECT_EQ(fs.GetCacheState(Uri("d/f"), false), CacheState::DEFINITELY_MISSING);
  std::unique_ptr<ClientFile> file = fs.open(P("d/f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->write("abc", 3), 3);
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(Stat("d/f"), 0);
  EXPECT_EQ(fs.GetCacheState(Uri("d/f"), false), CacheState::FOUND_FILE);
  EXPECT_EQ(fs.mkdir(P("d/s").c_str(), 0755), 0);
  EXPECT_EQ(fs.GetCacheState(Uri("d/s"), false), CacheState::FOUND_DIR);
  EXPECT_EQ(fs.rename(P("d/f").c_str(), P("d/g").c_str(), false), 0);
  EXPECT_EQ(fs.remove(P("d/g").c_str()), 0) << err.Text();
  EXPECT_EQ(fs.rmdir(P("d/s").c_str()), 0) << err.Text();

  // A file opened for writing and closed without data exists, empty.
  file = fs.open(P("d/empty").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(access((dir / "d/empty").c_str(), F_OK), 0);
  EXPECT_EQ(err.Text(), "");

  // A missing file the cache also believes missing: EINVAL, no message.
  EXPECT_EQ(fs.remove(P("d/none").c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(err.Text(), "");
}

TEST_F(TestCacheLocal, EveryDisagreementIsReported) {
  // Each case prepares the folder and the cache, then changes the folder
  // behind the cache's back and runs one operation.
  struct Case {
    const char* what;
    const char* name;  // the checked path: URI1 in the message (URI2: m/y, the rename target)
    std::function<void(TestCacheLocal&)> prepare;
    std::function<int(TestCacheLocal&)> run;  // the operation's result as an int
    const char* message;
  };
  auto file = [](TestCacheLocal& t, const std::string& name) { tavo::test::WriteFileText(t.dir / name, "x"); };
  // A folder the cache has listed (an empty listing is never complete).
  auto known = [&](TestCacheLocal& t, const std::string& dirName) {
    mkdir((t.dir / dirName).c_str(), 0755);
    tavo::test::WriteFileText(t.dir / (dirName + "/keep"), "k");
    t.List(dirName);
  };
  auto opened = [](TestCacheLocal& t, const std::string& name, int flags) {
    std::unique_ptr<ClientFile> f = t.fs.open(t.P(name).c_str(), flags, 0644);
    return f ? f->close() : -1;
  };
  const Case cases[] = {
      {"rm of a file the cache has as a directory", "a/x",
       [&](TestCacheLocal& t) {
         known(t, "a");
         EXPECT_EQ(t.fs.mkdir(t.P("a/x").c_str(), 0755), 0);
         rmdir((t.dir / "a/x").c_str());
         file(t, "a/x");
       },
       [](TestCacheLocal& t) { return t.fs.remove(t.P("a/x").c_str()); },
       "rm 'URI1' successful, but cache state did not expect that - state FOUND_DIR\n"},
      {"rm of a file the cache has as missing", "b/x",
       [&](TestCacheLocal& t) {
         known(t, "b");
         file(t, "b/x");
       },
       [](TestCacheLocal& t) { return t.fs.remove(t.P("b/x").c_str()); },
       "rm 'URI1' successful, but cache state did not expect that - state DEFINITELY_MISSING\n"},
      {"mkdir where the cache has a file", "c/x",
       [&](TestCacheLocal& t) {
         known(t, "c");
         EXPECT_EQ(opened(t, "c/x", O_WRONLY | O_CREAT), 0);
         unlink((t.dir / "c/x").c_str());
       },
       [](TestCacheLocal& t) { return t.fs.mkdir(t.P("c/x").c_str(), 0755); },
       "mkdir 'URI1' succeeded, but cache state did not expect that - state FOUND_FILE\n"},
      {"mkdir onto a file the cache has as missing", "e/x",
       [&](TestCacheLocal& t) {
         known(t, "e");
         file(t, "e/x");
       },
       [](TestCacheLocal& t) { return t.fs.mkdir(t.P("e/x").c_str(), 0755); },
       "mkdir 'URI1' failed EEXIST, but cache state did not expect that - state DEFINITELY_MISSING\n"},
      {"rmdir of an empty directory the cache lists with entries", "g",
       [&](TestCacheLocal& t) {
         known(t, "g");
         unlink((t.dir / "g/keep").c_str());
       },
       [](TestCacheLocal& t) { return t.fs.rmdir(t.P("g").c_str()); },
       "rmdir 'URI1' succeeded, but cache state did not expect that - state FOUND_DIR_FULL\n"},
      {"open O_RDONLY of a file the cache has as missing", "h/x",
       [&](TestCacheLocal& t) {
         known(t, "h");
         file(t, "h/x");
       },
       [&](TestCacheLocal& t) { return opened(t, "h/x", O_RDONLY); },
       "open 'URI1' successful for O_RDONLY/~O_CREAT, when file should already exist, but cache state did not "
       "expect that - state DEFINITELY_MISSING\n",
       },
      {"open O_EXCL of a path the cache holds", "i/x",
       [&](TestCacheLocal& t) {
         known(t, "i");
         EXPECT_EQ(opened(t, "i/x", O_WRONLY | O_CREAT), 0);
         unlink((t.dir / "i/x").c_str());
       },
       [&](TestCacheLocal& t) { return opened(t, "i/x", O_WRONLY | O_CREAT | O_EXCL); },
       "open 'URI1' successful for O_EXCL, when file should not exist, but cache state did not expect that - state "
       "FOUND_FILE\n",
       },
      {"open of a missing file the cache holds", "j/x",
       [&](TestCacheLocal& t) {
         known(t, "j");
         EXPECT_EQ(opened(t, "j/x", O_WRONLY | O_CREAT), 0);
         unlink((t.dir / "j/x").c_str());
       },
       [&](TestCacheLocal& t) { return opened(t, "j/x", O_RDONLY); },
       "open 'URI1' failed ENOENT, but cache state did not expect that - state FOUND_FILE\n"},
      {"stat of a file whose record says directory", "k/x",
       [&](TestCacheLocal& t) {
         known(t, "k");
         EXPECT_EQ(t.fs.mkdir(t.P("k/x").c_str(), 0755), 0);
         rmdir((t.dir / "k/x").c_str());
         file(t, "k/x");
       },
       [](TestCacheLocal& t) { return t.Stat("k/x"); },
       "stat 'URI1' succeeded, but cache type differs 100644 vs D.\n"},
      {"stat of a removed file the cache holds", "l/x",
       [&](TestCacheLocal& t) {
         known(t, "l");
         EXPECT_EQ(opened(t, "l/x", O_WRONLY | O_CREAT), 0);
         unlink((t.dir / "l/x").c_str());
       },
       [](TestCacheLocal& t) { return t.Stat("l/x"); }, "stat 'URI1' failed, but cache did find record.\n"},
      {"rename of a file the cache has as missing", "m/x",
       [&](TestCacheLocal& t) {
         known(t, "m");
         file(t, "m/x");
       },
       [](TestCacheLocal& t) { return t.fs.rename(t.P("m/x").c_str(), t.P("m/y").c_str(), false); },
       "rename 'URI1' 'URI2' succeeded, but cache state did not expect that - state DEFINITELY_MISSING "
       "DEFINITELY_MISSING\n",
       },
  };
  umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailSetting setting("1");
    c.prepare(*this);
    StderrCapture err;
    errno = 0;
    EXPECT_EQ(c.run(*this), -1);
    EXPECT_EQ(errno, ENOTRECOVERABLE);
    std::string want = c.message;
    want.replace(want.find("URI1"), 4, Uri(c.name));
    if (size_t at = want.find("URI2"); at != std::string::npos) want.replace(at, 4, Uri("m/y"));
    EXPECT_NE(err.Text().find(want), std::string::npos) << err.Text();
  }
}

}  // namespace
