// The attribute-file store in a temporary folder: record format, value
// types and widths, supersession, the write lock and the placements; and
// the compact maps.
#include "interpose/context/attributes/AttributeStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "clientfs/LocalClientFS.h"
#include "common/CacheHome.h"
#include "common/GlobalOptions.h"
#include "interpose/context/attributes/CompactMaps.h"
#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

// The search resumes one character past each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Works on a real file in its own temporary folder, with the attributes kept in a separate file
// whose text the tests read and rewrite directly. A test picks the placement by changing settings
// before it calls a helper.
class AttributeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = tmp / "data.bin";
    // Keep this at five bytes: the 5 in expected keys such as data.bin:5 goes with it, and the
    // hand-written records below repeat it.
    WriteFileText(file, "12345");
    settings.xattrDir = 1;
    settings.xattrMaster = settings.xattrFile = 0;
  }
  // Built anew for each call, so a setting changed in mid-test holds from the next call on.
  AttributeStore Store() { return AttributeStore(settings, &local); }
  std::string AttributeFile() { return tmp / ".tavo_xattr"; }
  int Set(const std::map<std::string, AttributeValue>& values) {
    return Store().SetValue(file, values, -1, 0600);
  }
  // The second half of the pair is the value only after a successful read with a nonzero size.
  // Otherwise it is the size left by the call, in decimal: asking for "seven77" with size 0 gives
  // {0, "7"}. The size must not exceed 256, the length of the buffer.
  std::pair<int, std::string> GetText(const std::string& name, size_t size = 256) {
    char buffer[256] = {};
    size_t n = size;
    int rc = Store().GetValue(file, name, buffer, &n);
    return {rc, rc == 0 && size ? std::string(buffer, n) : std::to_string(n)};
  }

  TempDir tmp;
  std::string file;
  GlobalOptions settings = DefaultGlobalOptions();
  LocalClientFS local{nullptr};
};

TEST_F(AttributeStoreTest, EveryReadableTypeRoundTrips) {
  ASSERT_EQ(Set({{"user.s", {'S', "plain"}},
                 {"user.t", {'T', "tee"}},
                 {"user.u", {'U', "you"}},
                 {"user.lower", {'s', "small s"}},
                 {"user.multi", {'M', "line one\nline two"}},
                 {"user.m", {'m', "ends in newline"}},
                 {"user.i", {'I', "-42"}},
                 {"user.hex", {'I', "0x10"}}}),
            0);
  const struct {
    const char* name;
    std::string text;
  } texts[] = {{"user.s", "plain"},          {"user.t", "tee"},
               {"user.u", "you"},            {"user.lower", "small s"},
               {"user.multi", "line one\nline two"}, {"user.m", "ends in newline\n"}};
  for (const auto& c : texts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetText(c.name), std::make_pair(0, c.text));
  }
  // Integers come back as binary in the caller's width, not as text, so GetText cannot check them.
  // The first pair fixes the element type, and 16 converts to int64_t.
  for (const auto& [name, expected] : {std::pair{"user.i", int64_t(-42)}, {"user.hex", 16}}) {
    int64_t value = 0;
    size_t size = 8;
    EXPECT_EQ(Store().GetValue(file, name, &value, &size), 0) << name;
    EXPECT_EQ(value, expected) << name;
  }
  std::vector<std::string> names;
  ASSERT_EQ(Store().ListNames(file, &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"user.hex", "user.i", "user.lower", "user.m",
                                             "user.multi", "user.s", "user.t", "user.u"}));
  // "B", "F" and "H" are stored but not read back as values.
  ASSERT_EQ(Set({{"user.b", {'B', "bytes"}}, {"user.h", {'H', "abcd"}}}), 0);
  // The error differs from the ENODATA of an absent name: the attribute is there, but its type has
  // no reader.
  EXPECT_EQ(GetText("user.b").first, ENOPROTOOPT);
}

TEST_F(AttributeStoreTest, SecondWriteSupersedesTheFirst) {
  ASSERT_EQ(Set({{"user.a", {'S', "first"}}}), 0);
  ASSERT_EQ(Set({{"user.a", {'S', "second"}}}), 0);
  std::string text = ReadFileText(AttributeFile());
  // The older record stays in the file with its terminator turned from DONE to MORE, so exactly
  // one DONE marks the current record.
  EXPECT_EQ(Count(text, "data.bin:5:DONE\n"), 1) << text;
  EXPECT_EQ(Count(text, "data.bin:5:MORE\n"), 1) << text;
  EXPECT_EQ(GetText("user.a"), std::make_pair(0, std::string("second")));
}

TEST_F(AttributeStoreTest, UnterminatedRecordLeavesThePreviousOneCurrent) {
  ASSERT_EQ(Set({{"user.a", {'S', "kept"}}}), 0);
  // A writer that died before its terminator.
  std::string text = ReadFileText(AttributeFile());
  // Both lines lack a closing DONE. The reader must therefore fall back to "kept" for user.a, and
  // user.new, which appears nowhere else, must count as absent.
  WriteFileText(AttributeFile(), text + "data.bin:5:user.a=Slost\ndata.bin:5:user.new=Sx\n");
  EXPECT_EQ(GetText("user.a"), std::make_pair(0, std::string("kept")));
  EXPECT_EQ(GetText("user.new").first, ENODATA);
  // A file with only an unfinished record lists names it cannot vouch for.
  WriteFileText(AttributeFile(), "data.bin:5:user.x=Sy\n");
  std::vector<std::string> names;
  EXPECT_EQ(Store().ListNames(file, &names), ENODATA);
}

TEST_F(AttributeStoreTest, IntegerWidthsAndSizeQueries) {
  ASSERT_EQ(Set({{"user.big", {'I', "256"}},
                 {"user.neg", {'I', "-128"}},
                 {"user.top", {'I', "255"}},
                 {"user.text", {'S', "seven77"}}}),
            0);
  // One byte takes -128 as signed and 255 as unsigned, but not 256. Three bytes could hold 256,
  // yet the call fails because 3 is no integer width.
  const struct {
    const char* name;
    size_t width;
    int rc;
  } cases[] = {{"user.big", 1, ERANGE}, {"user.neg", 1, 0}, {"user.top", 1, 0},
               {"user.big", 2, 0},      {"user.big", 3, ERANGE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(c.width));
    uint64_t value = 0;
    size_t size = c.width;
    EXPECT_EQ(Store().GetValue(file, c.name, &value, &size), c.rc);
  }
  // With size 0 an integer reports 8 bytes, its widest form, whatever its value; text reports its
  // length without a NUL.
  EXPECT_EQ(GetText("user.big", 0), std::make_pair(0, std::string("8")));
  EXPECT_EQ(GetText("user.text", 0), std::make_pair(0, std::string("7")));
  // A buffer that is too small leaves the size at the 3 passed in; it does not report the 7
  // needed.
  EXPECT_EQ(GetText("user.text", 3), std::make_pair(ERANGE, std::string("3")));
}

TEST_F(AttributeStoreTest, NamesOutsideUserAreNotLookedFor) {
  // No attribute file exists: only the name decides.
  char buffer[8];
  size_t size = sizeof buffer;
  // ENODATA comes from the prefix alone. A user name gets as far as the missing attribute file and
  // gives EOPNOTSUPP.
  EXPECT_EQ(Store().GetValue(file, "trusted.x", buffer, &size), ENODATA);
  EXPECT_EQ(Store().GetValue(file, "user.x", buffer, &size), EOPNOTSUPP);
  // The attribute back ends give the store no path.
  EXPECT_EQ(Store().GetValue("", "user.x", buffer, &size), EOPNOTSUPP);
  std::vector<std::string> names;
  EXPECT_EQ(Store().ListNames("", &names), EOPNOTSUPP);
}

TEST_F(AttributeStoreTest, EncodingErrorSkipsTheAttributeButEndsTheRecord) {
  testing::internal::CaptureStderr();
  // A raw newline would split the line-based record. The write still returns 0, so the log line is
  // the only sign that user.bad was dropped.
  ASSERT_EQ(Set({{"user.bad", {'I', "1\n2"}}, {"user.good", {'S', "ok"}}}), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("failed to convert content for tag data.bin:5:user.bad type I errno 84"),
            std::string::npos)
      << err;
  EXPECT_EQ(GetText("user.good"), std::make_pair(0, std::string("ok")));
  EXPECT_EQ(GetText("user.bad").first, ENODATA);
  EXPECT_EQ(Count(ReadFileText(AttributeFile()), "data.bin:5:DONE\n"), 1);
}

TEST_F(AttributeStoreTest, LockWaitsAsToldWhenHeld) {
  ASSERT_EQ(Set({{"user.a", {'S', "x"}}}), 0);
  // flock locks belong to the open file description, so this descriptor conflicts with the stream
  // opened below even within one process.
  int holder = open(AttributeFile().c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  FILE* stream = fopen(AttributeFile().c_str(), "r+");
  ASSERT_NE(stream, nullptr);

  testing::internal::CaptureStderr();
  EXPECT_EQ(LockAttributeFile(AttributeFile(), stream, 0), EWOULDBLOCK);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("after 0 micro seconds and 0 tries"), std::string::npos) << err;

  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LockAttributeFile(AttributeFile(), stream, 200000), EWOULDBLOCK);
  auto waited = std::chrono::steady_clock::now() - start;
  err = testing::internal::GetCapturedStderr();
  // It gives up only once its deadline has passed.
  EXPECT_GE(waited, std::chrono::microseconds(200000));
  EXPECT_NE(err.find("after 200000 micro seconds and"), std::string::npos) << err;

  // The pauses draw on a generator of their own: the program's rand()
  // sequence goes on as if nothing had waited.
  srand(7);
  // The first number after srand(7). Reseeding and then waiting must yield the same one; a single
  // rand() call inside the wait would shift it.
  int expected = rand();
  srand(7);
  testing::internal::CaptureStderr();
  EXPECT_EQ(LockAttributeFile(AttributeFile(), stream, 3000), EWOULDBLOCK);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(rand(), expected);

  // Closing the only descriptor of that description drops its lock, so the next attempt succeeds
  // with no waiting time.
  close(holder);
  EXPECT_EQ(LockAttributeFile(AttributeFile(), stream, 0), 0);
  fclose(stream);
}

TEST_F(AttributeStoreTest, PlacementsNameTheirFileAndKey) {
  std::string key;
  settings.xattrDir = 0;
  settings.xattrFile = 1;
  EXPECT_EQ(Store().AttributeFileFor(file, &key), tmp / ".tavo_xattr.data.bin.tavo_xattr");
  // The file name already identifies the target, so the key holds <self> in place of data.bin.
  EXPECT_EQ(key, "<self>:5");
  ASSERT_EQ(Set({{"user.a", {'S', "per file"}}}), 0);
  EXPECT_EQ(GetText("user.a"), std::make_pair(0, std::string("per file")));

  settings.xattrFile = 0;
  settings.xattrMaster = 1;
  std::string master = tmp / "master";
  settings.xattrName = master + "/";
  // The target's folder is appended to the master folder, and the trailing slash of the setting is
  // not doubled. If tmp were /tmp/x, the attribute file would be master/tmp/x, with data.bin only
  // in the key.
  EXPECT_EQ(Store().AttributeFileFor(file, &key), master + tmp.path());
  EXPECT_EQ(key, "data.bin:5");
  // The test never creates the master folder, so the code under test has to.
  ASSERT_EQ(Set({{"user.a", {'S', "in master"}}}), 0);
  EXPECT_EQ(GetText("user.a"), std::make_pair(0, std::string("in master")));

  // Paths the master folder cannot place under their own directory.
  const struct {
    const char* path;
    std::string file;
  } cases[] = {{"s3://b/dir/k", master + "/cloud/s3://b/dir"},
               {"rel/k", master + "/rel-bad/rel"},
               {"k", master + "/rel-bad-no-path"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Store().AttributeFileFor(AttributeTarget(c.path, 3), &key), c.file);
  }

  settings.xattrMaster = 0;
  // With all three placements off there is no attribute file: the path is empty and writing is
  // refused.
  EXPECT_EQ(Store().AttributeFileFor(file, &key), "");
  EXPECT_EQ(Set({{"user.a", {'S', "x"}}}), EOPNOTSUPP);
}

// A relative master folder lies in the cache home only when that is the
// user's own; a shared one gives way to the private temporary folder.
TEST_F(AttributeStoreTest, RelativeMasterFolderIsNeverShared) {
  std::string shared = tmp / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((shared + "/tavo").c_str(), 0777), 0);
  // mkdir filters its mode through the umask, so only chmod makes the folder writable for everyone
  // for certain.
  ASSERT_EQ(chmod((shared + "/tavo").c_str(), 0777), 0);
  std::string temp = tmp / "temp";
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  const char* oldCache = getenv("XDG_CACHE_HOME");
  const char* oldTemp = getenv("TAVO_TEMP");
  // Copied before SetEnv, which may invalidate what getenv returned. After that the old pointers
  // serve only to tell whether the variable was set.
  std::string savedCache = oldCache ? oldCache : "", savedTemp = oldTemp ? oldTemp : "";
  SetEnv("XDG_CACHE_HOME", shared.c_str(), 1);
  SetEnv("TAVO_TEMP", temp.c_str(), 1);
  // The folders are remembered once found, so the memos must go after each change of these
  // variables, here and after the restore; otherwise later tests would keep using this temporary
  // folder.
  cache_home_detail::ForgetMemos();

  settings.xattrDir = 0;
  settings.xattrMaster = 1;
  settings.xattrName = "master";
  std::string key;
  EXPECT_EQ(Store().AttributeFileFor(file, &key), temp + "/master" + tmp.path());

  if (oldCache) SetEnv("XDG_CACHE_HOME", savedCache.c_str(), 1);
  else UnsetEnv("XDG_CACHE_HOME");
  if (oldTemp) SetEnv("TAVO_TEMP", savedTemp.c_str(), 1);
  else UnsetEnv("TAVO_TEMP");
  cache_home_detail::ForgetMemos();
}

TEST(CompactMapsTest, FormatSkipsZeroAndParseCountsBadItems) {
  EXPECT_EQ(FormatCharNumberMap({{'b', 2}, {'a', 10}, {'z', 0}}), "a:10;b:2");
  const struct {
    const char* text;
    int result;
    std::map<char, uint64_t> entries;
  } cases[] = {
      {"a:10;b:2", 2, {{'a', 10}, {'b', 2}}},
      {";;a:0x10;;", 1, {{'a', 16}}},
      {"a:0;bb:1;c:", -3, {}},
      {"x:1;bad", 1, {{'x', 1}}},
      {"", 0, {}},
  };
  // The result is the number of entries stored, or minus the number of bad items if none was good.
  // "a:0;bb:1;c:" gives -3 for a zero, a two-letter key and a missing number, while "x:1;bad"
  // gives 1 and hides its bad item. Empty items between semicolons count as neither.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::map<char, uint64_t> map;
    EXPECT_EQ(ParseCharNumberMap(map, c.text), c.result);
    EXPECT_EQ(map, c.entries);
  }
  std::map<char, uint64_t> untouched;
  EXPECT_EQ(ParseCharNumberMap(untouched, nullptr), 0);

  std::map<char, std::string> strings;
  // Only the first colon splits an item, so c keeps "x:y". An empty string is a valid value here,
  // unlike zero in the number map, and zz is dropped for want of a colon.
  EXPECT_EQ(ParseCharStringMap(strings, "a:one;b:;c:x:y;zz", 0), 3);
  EXPECT_EQ(strings, (std::map<char, std::string>{{'a', "one"}, {'b', ""}, {'c', "x:y"}}));
  strings.clear();
  // The last argument limits the characters read: the first five are exactly "a:one". The 0 passed
  // above means no limit.
  EXPECT_EQ(ParseCharStringMap(strings, "a:one;b:two", 5), 1);
  EXPECT_EQ(strings, (std::map<char, std::string>{{'a', "one"}}));
}

}  // namespace
