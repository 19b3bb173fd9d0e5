#include "clientfs/SelectClientFSImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clientfs/InodeNumber.h"
#include "tests/clientfs/FakeRemoteFS.h"

namespace {

std::string SchemeOf(SelectClientFSImpl& router, ClientFS* fs) {
  if (fs == router.GetLocalClientFS()) return "local";
  auto* remote = dynamic_cast<RemoteClientFS*>(fs);
  return remote ? std::string(remote->SchemeName()) : "?";
}

TEST(SelectClientFS, SelectByLevelAndRootPaths) {
  SelectFullClientFSImpl router;
  struct Case {
    const char* path;
    int level;
    bool rootPaths;
    const char* scheme;
    const char* rest;
  } cases[] = {
      {"s3://bucket/key", 1, false, "s3", "bucket/key"},
      {"gs://b/k", 1, false, "gs", "b/k"},
      {"az://acct/cont/k", 1, false, "az", "acct/cont/k"},
      {"s3:/bucket/key", 1, false, "local", "s3:/bucket/key"},
      {"s3:/bucket/key", 2, false, "s3", "bucket/key"},
      {"/s3://bucket", 1, false, "local", "/s3://bucket"},
      {"/s3://bucket", 2, false, "s3", "bucket"},
      {"/s3:", 2, false, "s3", ""},
      {"s3:", 1, false, "s3", ""},
      {"s3:/", 1, false, "s3", ""},
      {"s3://./bucket", 1, false, "s3", "bucket"},
      {"s3:///bucket", 1, false, "s3", "bucket"},
      {"xx://bucket/key", 4, true, "local", "xx://bucket/key"},
      {"/home/u/s3://b/k", 3, false, "local", "/home/u/s3://b/k"},
      {"/home/u/s3://b/k", 4, false, "s3", "b/k"},
      // Past the first component a URI names a bucket: a folder's entry
      // "s3:" is a name (rm -rf of one emptied every bucket).
      {"/home/u/s3:", 4, false, "local", "/home/u/s3:"},
      {"/home/u/s3://", 4, false, "local", "/home/u/s3://"},
      {"/home/u/s3:/b/k", 4, false, "s3", "b/k"},
      {"s3://bucket/key", 0, true, "local", "s3://bucket/key"},
      {"/tavo/s3/bucket/key", 1, true, "s3", "bucket/key"},
      {"/tavo/s3/bucket/key", 4, false, "local", "/tavo/s3/bucket/key"},
      {"/tavo/s3", 1, true, "s3", ""},
      {"/tavo", 1, true, "local", "/tavo"},
      {"/tavo/", 1, true, "local", "/tavo/"},
      {"/tavo/x/y", 1, true, "local", "/tavo/x/y"},
      {"/tavo/x", 1, true, "local", "/tavo/x"},
      {"relative/file", 4, true, "local", "relative/file"},
      {"", 4, true, "local", ""},
  };
  for (const auto& c : cases) {
    Selection s = router.Select(c.path, c.level, c.rootPaths);
    EXPECT_EQ(SchemeOf(router, s.fs), c.scheme) << c.path << " level " << c.level;
    EXPECT_STREQ(s.rest, c.rest) << c.path << " level " << c.level;
  }
}

TEST(SelectClientFS, UriAfterWorkingDirectory) {
  SelectFullClientFSImpl router;
  std::string cwd = "/work/dir";
  router.SetCloudWorkingDirectory(&cwd);
  Selection s = router.Select("/work/dir/s3://b/k", 3, false);
  EXPECT_EQ(SchemeOf(router, s.fs), "s3");
  EXPECT_STREQ(s.rest, "b/k");
  // sqlite makes a path absolute and folds the "//".
  s = router.Select("/work/dir/s3:/b/k", 3, false);
  EXPECT_EQ(SchemeOf(router, s.fs), "s3");
  EXPECT_STREQ(s.rest, "b/k");
  // "$PWD/s3:" named the root of every bucket when no such entry existed.
  for (const char* name : {"/work/dir//s3:", "/work/dir/s3:", "/work/dir/s3:/", "/work/dir/testLocal:"}) {
    s = router.Select(name, 3, false);
    EXPECT_EQ(SchemeOf(router, s.fs), "local") << name;
  }
}

TEST(SelectClientFS, DisabledOrUnknownSchemeGoesLocal) {
  SelectFullClientFSImpl router;
  router.SetSchemeEnabled("s3", false);
  EXPECT_EQ(router.Select("s3://b/k", 1, false).fs, router.GetLocalClientFS());
  router.SetSchemeEnabled("nope", true);  // no such entry: nothing changes
  EXPECT_FALSE(router.ContainsScheme("nope"));
  router.SetSchemeEnabled("s3", true);
  EXPECT_EQ(SchemeOf(router, router.Select("s3://b/k", 1, false).fs), "s3");
}

TEST(SelectClientFS, TableOrderAndRegistration) {
  SelectFullClientFSImpl router;
  router.AddSchemeIfAbsent(std::make_unique<FakeRemoteFS>("testLocal"));
  router.AddSchemeIfAbsent(std::make_unique<FakeRemoteFS>("b"));
  auto duplicate = std::make_unique<FakeRemoteFS>("s3");
  RemoteClientFS* rejected = duplicate.get();
  router.AddSchemeIfAbsent(std::move(duplicate));
  EXPECT_NE(router.Select("s3://x", 1, false).fs, rejected);

  router.SetSchemeEnabled("gs", false);
  std::vector<std::string> names;
  for (auto& [fs, name] : router.ListEnabledSchemes()) names.emplace_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "az", "s3", "testLocal"}));
}

// The Twine folder wins over every other form, and gets the whole path.
TEST(SelectClientFS, TwineFolderFirst) {
  SelectFullClientFSImpl router;
  auto twine = std::make_unique<FakeRemoteFS>("twine");
  ClientFS* fs = twine.get();
  router.SetTwine(std::move(twine), [](const char* path) {
    return std::string_view(path).substr(0, 6) == "/twine" || std::string_view(path) == "s3://t";
  });
  EXPECT_EQ(router.Select("/twine/a", 1, false).fs, fs);
  EXPECT_STREQ(router.Select("s3://t", 1, false).rest, "s3://t");
  EXPECT_EQ(router.Select("s3://t", 1, false).fs, fs);
  EXPECT_EQ(SchemeOf(router, router.Select("s3://u", 1, false).fs), "s3");
  EXPECT_EQ(router.SelectWithBucket("/twine/a", 1, false).fs, router.GetLocalClientFS());
}

TEST(SelectClientFS, ResolveBucketRoot) {
  SelectFullClientFSImpl router;
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"s3://bucket/a/../b", "s3://bucket/b"},
      {"s3://bucket", "s3://bucket/"},
      {"s3://bucket/x//y/./z", "s3://bucket/x/y/z"},
      {"az://acct/cont/x", "az://acct/cont/x"},
      {"az://acct/", "az://acct/"},
      {"/x/./y", "/x/y"},
      {"", "/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(router.ResolveBucketRoot(c.path, 1, false), c.expected) << c.path;
}

TEST(SelectClientFS, SelectWithBucketKeepsAzureContainer) {
  SelectFullClientFSImpl router;
  std::string path = "az://acct/cont/dir/f";
  BucketSelection sel = router.SelectWithBucket(path.c_str(), 1, false);
  EXPECT_EQ(sel.prefix, "az://acct/cont");
  EXPECT_STREQ(sel.bucketEnd, "/dir/f");
  sel = router.SelectWithBucket("s3://b/k", 1, false);
  EXPECT_EQ(sel.prefix, "s3://b");
  sel = router.SelectWithBucket("/etc/hosts", 1, false);
  EXPECT_TRUE(sel.prefix.empty());
  EXPECT_EQ(sel.remote, nullptr);
  EXPECT_EQ(sel.fs, router.GetLocalClientFS());
}

std::vector<std::string>* g_log = nullptr;
void LogStorePrepare() { g_log->push_back("store prepare"); }
void LogStoreChild() { g_log->push_back("store child"); }
void LogStoreParent() { g_log->push_back("store parent"); }
void LogLock() { g_log->push_back("lock"); }
void LogUnlock() { g_log->push_back("unlock"); }

// Prepare runs the back ends in reverse table order and the store last;
// child runs the store first, releases the cloud mutex, then the back ends.
TEST(SelectClientFS, ForkHookOrder) {
  std::vector<std::string> log;
  g_log = &log;
  SelectLocalOnlyClientFSImpl router;
  router.SetForkSteps({LogLock, LogUnlock, LogStorePrepare, LogStoreChild, LogStoreParent});
  router.AddSchemeIfAbsent(std::make_unique<FakeRemoteFS>("aa", &log));
  router.AddSchemeIfAbsent(std::make_unique<FakeRemoteFS>("bbb", &log));

  router.ForkPrepare();
  router.ForkChild();
  router.ForkPrepare();
  router.ForkParent();
  router.AttachAll();
  router.ShutdownAll(true);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "lock", "bbb prepare", "aa prepare", "store prepare",  //
                     "store child", "unlock", "aa child", "bbb child",      //
                     "lock", "bbb prepare", "aa prepare", "store prepare",  //
                     "store parent", "aa parent", "bbb parent", "unlock",   //
                     "aa attach", "bbb attach", "aa shutdown 1", "bbb shutdown 1"}));
  g_log = nullptr;
}

TEST(SelectClientFS, SetOpaqueOnAllReturnsLastPrevious) {
  SelectLocalOnlyClientFSImpl router;
  router.AddSchemeIfAbsent(std::make_unique<FakeRemoteFS>("aa"));
  router.AddSchemeIfAbsent(std::make_unique<FakeRemoteFS>("bb"));
  int a = 0, b = 0;
  EXPECT_EQ(router.SetOpaqueOnAll(&a), nullptr);
  EXPECT_EQ(router.SetOpaqueOnAll(&b), &a);
}

TEST(SelectClientFS, InodeNumberFromCString) {
  EXPECT_EQ(MakeInodeNumberFromCString(nullptr, "/d/", "name"), MakeInodeNumber("/d/", "name"));
}

}  // namespace
