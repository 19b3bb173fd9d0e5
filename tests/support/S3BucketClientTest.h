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

namespace tavo::test {

class S3BucketClientTest : public S3ServerTest {
 protected:
  void SetUp() override {
    S3ServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NE(proxy_, nullptr) << S3TestEnvironment::Why(GetParam() + "-proxy");
    sandbox_.UseTransport(nullptr);
    PairThroughProxy(bucket_, "");
    bucketClient_ = GetClient<S3Client>(manager_, "s3://" + bucket_ + "/k", true);
    ASSERT_TRUE(bucketClient_ && bucketClient_->GetSdkClient());
    proxy_->Clear();
    proxy_->ClearRequestLog();
  }

  // Pairs the test's bucket with a credential file (named `file` in the
  // store) for the proxy, with `lines` added to it.
  void PairThroughProxy(const std::string& file, const std::string& lines) {
    std::string path = store_.ImportCredentialFile("s3", file,
                                                   std::string("aws_access_key_id = ") + kTestAccessKey +
                                                       "\naws_secret_access_key = " + kTestSecretKey +
                                                       "\nendpoint = " + proxy_->endpoint() + "\npathstyle\n" +
                                                       lines);
    PairingFields fields;
    fields.credpath = path;
    store_.PairBucket("s3", bucket_, fields);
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
  // The proxy's requests since the log was last cleared.
  nlohmann::json Requests() { return nlohmann::json::parse(proxy_->RequestLog()); }

  S3ClientSandbox sandbox_;
  CredentialStoreFixture store_;
  S3ClientManager manager_;
  std::shared_ptr<S3Client> bucketClient_;
};

}  // namespace tavo::test
