#include "clientfs/AggregateClientFS.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include "clientfs/SelectClientFSImpl.h"
#include "tests/clientfs/FakeRemoteFS.h"

namespace {

class AggregateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s3 = std::make_unique<FakeRemoteFS>("s3");
    auto gs = std::make_unique<FakeRemoteFS>("gs");
    auto az = std::make_unique<FakeRemoteFS>("az", nullptr, 2);
    s3_ = s3.get();
    gs_ = gs.get();
    az_ = az.get();
    router_.AddSchemeIfAbsent(std::move(s3));
    router_.AddSchemeIfAbsent(std::move(gs));
    router_.AddSchemeIfAbsent(std::move(az));
  }
  SelectLocalOnlyClientFSImpl router_;
  AggregateClientFS fs_{&router_};
  FakeRemoteFS* s3_ = nullptr;
  FakeRemoteFS* gs_ = nullptr;
  FakeRemoteFS* az_ = nullptr;
};

TEST_F(AggregateTest, TwoPathOperationsAcrossBackEnds) {
  errno = 0;
  EXPECT_EQ(fs_.rename("s3://a/x", "gs://b/x", false), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(fs_.link("s3://a/x", "/tmp/x"));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(fs_.pathPairQuery("s3://a/x", "gs://b/x", false), 0);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(fs_.copyFile("s3://a/x", "gs://b/x", -2), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(fs_.sameFileSystem("s3://a/x", "gs://b/x"), nullptr);
  EXPECT_TRUE(s3_->calls.empty());
  EXPECT_TRUE(gs_->calls.empty());

  // Same back end, different buckets: forwarded with the inner paths.
  EXPECT_EQ(fs_.rename("s3://a/x", "s3://b/y", false), 0);
  EXPECT_TRUE(fs_.link("s3://a/x", "s3://a/z"));
  EXPECT_EQ(fs_.sameFileSystem("s3://a/x", "s3://b/y"), s3_);
  EXPECT_EQ(s3_->calls, (std::vector<std::string>{"rename a/x b/y", "link a/x a/z"}));
}

TEST_F(AggregateTest, ReadlinkOfBackEndRootIsEinval) {
  errno = 0;
  EXPECT_EQ(fs_.readlink("s3://", nullptr), "");
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(s3_->calls.empty());
  s3_->links["b/l"] = {"t"};
  EXPECT_EQ(fs_.readlink("s3://b/l", nullptr), "t");
}

TEST_F(AggregateTest, StatfsWithoutPath) {
  struct statfs buf;
  errno = 0;
  EXPECT_EQ(fs_.statfs(&buf, ""), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(fs_.statfs(&buf, nullptr), -1);
  EXPECT_EQ(fs_.statfs(&buf, "gs://b"), -1);
  EXPECT_EQ(errno, ENOSYS);  // forwarded
}

TEST_F(AggregateTest, StoredSymlinkText) {
  struct {
    const char* text;
    const char* link;
    const char* stored;
  } cases[] = {
      {"s3://b/dir/f", "s3://b/dir/l", "/dir/f"},
      {"s3://b//dir/f", "s3://b/dir/l", "/dir/f"},
      {"s3://b", "s3://b/dir/l", "/"},
      {"s3://c/f", "s3://b/dir/l", "//s3://c/f"},
      {"gs://c/f", "s3://b/dir/l", "//gs://c/f"},
      {"/etc/hosts", "s3://b/dir/l", "///etc/hosts"},
      {"rel/x", "s3://b/dir/l", "rel/x"},
      {"az://acct/cont/d/f", "az://acct/cont/l", "/d/f"},
      {"az://acct/other/f", "az://acct/cont/l", "//az://acct/other/f"},
      {"s3://b/f", "/tmp/l", "s3://b/f"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_.StoredLinkText(c.text, c.link), c.stored) << c.text;

  EXPECT_TRUE(fs_.symlink("s3://c/f", "s3://b/dir/l"));
  EXPECT_EQ(s3_->calls.back(), "symlink //s3://c/f b/dir/l");
}

TEST_F(AggregateTest, ForwardsInnerPath) {
  struct stat st;
  errno = 0;
  EXPECT_EQ(fs_.stat("s3://b/k", &st, true, nullptr), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);  // the RemoteClientFS default answered
  EXPECT_EQ(fs_.Select("gs://b/k").fs, gs_);
  EXPECT_STREQ(fs_.Select("gs://b/k").rest, "b/k");
  EXPECT_EQ(fs_.Select("/tavo/s3/b/k").fs, router_.GetLocalClientFS());
}

}  // namespace
