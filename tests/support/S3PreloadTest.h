// Base fixture of tests that run programs under preload on every S3 test
// server: the test's bucket and a second bucket of the same account, both
// paired in the test's own credential store, a metadata store of the
// test's own, and the keys of a bucket listed straight from the server.
#pragma once

#include <set>
#include <string>

#include "tests/support/S3BucketClientTest.h"
#include "tests/support/UnderPreload.h"

namespace tavo::test {

class S3PreloadTest : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    other_ = bucket_ + "-2";
    auto made = client_->CreateBucket(other_);
    ASSERT_TRUE(made.ok()) << made.error().Describe();
    PairThroughProxy(other_);
  }
  std::string Run(const std::string& command) {
    // A store of the test's own: another program's store cannot hold it up.
    return RunUnderPreload("TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + cacheHome_.path() + "'",
                           command, "cachehome=" + cacheHome_.path() + "/");
  }
  std::set<std::string> Keys(const std::string& bucket) {
    std::set<std::string> keys;
    s3::ListObjectsV2Request request;
    request.bucket = bucket;
    auto page = client_->ListObjectsV2(request);
    EXPECT_TRUE(page.ok());
    if (page.ok())
      for (const auto& object : page.value().objects) keys.insert(object.key);
    return keys;
  }

  std::string other_;  // the account's second bucket
  TempDir cacheHome_;
};

}  // namespace tavo::test
