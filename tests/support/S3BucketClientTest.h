// Base fixture of tests that use a bucket's S3Client on every S3 test
// server: the test's bucket is paired with a credential file that points
// at the server's fault proxy, and bucketClient_ is the client the lookup
// builds for it. The proxy's request log starts empty.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/client/GetClient.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3ClientSandbox.h"
#include "tests/support/S3ServerTest.h"
#include "upload/WriteCache.h"

namespace tavo::test {

class S3BucketClientTest : public S3ServerTest {
 protected:
  void SetUp() override {
    S3ServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NE(proxy_, nullptr) << S3TestEnvironment::Why(GetParam() + "-proxy");
    sandbox_.UseTransport(nullptr);
    PairThroughProxy(bucket_);
    bucketClient_ = GetClient<S3Client>(manager_, "s3://" + bucket_ + "/k", true);
    ASSERT_TRUE(bucketClient_ && bucketClient_->GetSdkClient());
    proxy_->Clear();
    proxy_->ClearRequestLog();
  }

  // Pairs bucket with a credential file for the proxy's endpoint, extra
  // lines added; the file is named after the bucket unless a name is given.
  void PairThroughProxy(const std::string& bucket, const std::string& extra = "",
                        const std::string& accessKey = kTestAccessKey, const std::string& name = "") {
    std::string path = store_.ImportCredentialFile("s3", name.empty() ? bucket : name,
                                                   "aws_access_key_id = " + accessKey +
                                                       "\naws_secret_access_key = " + kTestSecretKey +
                                                       "\nendpoint = " + proxy_->endpoint() + "\npathstyle\n" + extra);
    PairingFields fields;
    fields.credpath = path;
    store_.PairBucket("s3", bucket, fields);
  }

  // The location prefix + name in the test's bucket.
  CLOUDURI At(const std::string& prefix, const std::string& name) const {
    CLOUDURI uri;
    uri.bucket = bucket_;
    uri.prefix = prefix;
    uri.name = name;
    uri.scheme = "s3";
    return uri;
  }
  // A private upload manager for a test's files: 512 MiB of parts, 16 threads.
  static std::unique_ptr<WriteCache> MakeTestWriteCache() {
    UpstreamSettings settings;
    settings.cacheBytes = 512ull * 1048576;
    settings.threads = 16;
    return std::make_unique<WriteCache>(settings);
  }
  // The proxy's requests since the log was last cleared.
  nlohmann::json Requests() { return nlohmann::json::parse(proxy_->RequestLog()); }

  S3ClientSandbox sandbox_;
  CredentialStoreFixture store_;
  S3ClientManager manager_;
  std::shared_ptr<S3Client> bucketClient_;
};

}  // namespace tavo::test
