#include "clientfs/TestCloudClient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "clientfs/LocalClientFS.h"
#include "clientfs/TestLocalClientFS.h"
#include "cloud/client/GetClient.h"
#include "tests/support/TestEnv.h"

namespace {

TEST(ParseTestCloudUriTest, Forms) {
  const std::string root(kDefaultClientKey);
  struct Case {
    const char* text;
    std::string bucket, prefix, name;
  } cases[] = {
      {"testCacheLocal://?/tmp/x", "?", "tmp/", "x"},
      {"testCacheLocal://?/tmp/d/", "?", "tmp/d/", ""},
      {"testCacheLocal://?/x", "?", "", "x"},
      {"testCacheLocal://?/a/b/c", "?", "a/b/", "c"},
      {"testCacheLocal://?", "?", "", ""},
      {"testCacheLocal://other/x", root, "", ""},
      {"", root, "", ""},
  };
  for (const Case& c : cases) {
    CLOUDURI uri = ParseTestCloudUri(c.text);
    EXPECT_EQ(uri.bucket, c.bucket) << c.text;
    EXPECT_EQ(uri.prefix, c.prefix) << c.text;
    EXPECT_EQ(uri.name, c.name) << c.text;
    EXPECT_TRUE(uri.account.empty() && uri.scheme.empty()) << c.text;
  }
}

TEST(TestCloudClientTest, AnswersFromTheLocalFolder) {
  tavo::test::TempDir dir;
  mkdir((dir / "empty").c_str(), 0755);
  mkdir((dir / "full").c_str(), 0755);
  tavo::test::WriteFileText(dir / "full/f", "x");
  TestCacheWrapLocalClientFS fs;
  LocalClientFS local(nullptr);
  TestCloudClientManager manager(&fs, &local);

  const std::string base = "testCacheLocal://?" + dir.path();
  auto client = GetClient<TestCloudClient>(manager, base + "/full/", false);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(GetClient<TestCloudClient>(manager, base + "/empty", false), client) << "one bucket";
  EXPECT_EQ(client->RequestDirectoryStatus(manager.ParseUri(base + "/full/"), 0, -1), kDirStatusEntries);
  EXPECT_EQ(client->RequestDirectoryStatus(manager.ParseUri(base + "/empty"), 0, -1), kDirStatusEmpty);
  EXPECT_EQ(client->RequestDirectoryStatus(manager.ParseUri(base + "/none"), 0, -1), kDirStatusUnknown);
  EXPECT_TRUE(client->DirectoryExists(manager.ParseUri(base + "/empty")));
  EXPECT_TRUE(client->DirectoryIsEmpty(manager.ParseUri(base + "/empty")));
  EXPECT_FALSE(client->DirectoryIsEmpty(manager.ParseUri(base + "/full")));
  EXPECT_FALSE(client->DirectoryExists(manager.ParseUri(base + "/none")));

  CloudList::RecordList buckets;
  client->ListBuckets(buckets);
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_EQ(buckets[0]->kind, 'D');
  EXPECT_EQ(buckets[0]->path, "testCacheLocal://?/");
  EXPECT_EQ(buckets[0]->name, "");
  EXPECT_EQ(buckets[0]->etag, "?");
  EXPECT_EQ(client->BucketComponentCount("&x"), fs.BucketComponentCount("&x"));
  EXPECT_EQ(client->QueryBucketPosixMode("testCacheLocal://?/"), Credentials::PosixMode::Unset);
  EXPECT_TRUE(client->BucketStorePath().empty());
  // Through the parse-only interface as well.
  IParseUri& parser = manager;
  EXPECT_EQ(parser.ParseUri(base + "/full/f").name, "f");
}

}  // namespace
