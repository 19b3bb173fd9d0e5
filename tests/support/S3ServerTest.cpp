#include "tests/support/S3ServerTest.h"

#include "tests/support/CredentialStoreFixture.h"

#include <atomic>
#include <thread>

namespace tavo::test {

void S3ServerTest::SetUp() {
  server_ = S3TestEnvironment::Server(GetParam());
  if (!server_) {
    if (GetParam() == "moto") GTEST_SKIP() << "moto: " << S3TestEnvironment::Why("moto");
    FAIL() << GetParam() << " is not running: " << S3TestEnvironment::Why(GetParam());
  }
  proxy_ = S3TestEnvironment::Proxy(GetParam());
  if (proxy_) proxy_->Clear();
  server_->Reset();
  client_ = Client();
  bucket_ = UniqueBucketName(GetParam());
  auto made = client_->CreateBucket(bucket_);
  ASSERT_TRUE(made.ok()) << made.error().Describe();
}

std::unique_ptr<s3::S3ProtocolClient> S3ServerTest::Client(
    const std::function<void(s3::S3ClientConfig&)>& edit) const {
  s3::S3ClientConfig c = server_->ClientConfig();
  if (edit) edit(c);
  return std::make_unique<s3::S3ProtocolClient>(c);
}

std::unique_ptr<s3::S3ProtocolClient> S3ServerTest::ProxiedClient(
    const std::function<void(s3::S3ClientConfig&)>& edit) const {
  if (!proxy_) return nullptr;
  return Client([&](s3::S3ClientConfig& c) {
    c.endpoint = proxy_->endpoint();
    if (edit) edit(c);
  });
}

void S3ServerTest::PairPosixBucket(CredentialStoreFixture& creds) {
  const std::string file = std::string("aws_access_key_id = ") + kTestAccessKey +
                           "\naws_secret_access_key = " + kTestSecretKey + "\nendpoint = " +
                           server_->endpoint() + "\npathstyle\nposix = true\n";
  PairingFields fields;
  fields.credpath = creds.ImportCredentialFile("s3", bucket_, file);
  creds.PairBucket("s3", bucket_, fields);
}

void S3ServerTest::Put(const std::string& key, const std::string& data) {
  s3::PutObjectRequest r;
  r.bucket = bucket_;
  r.key = key;
  r.body = std::make_shared<http::StringBody>(data);
  auto out = client_->PutObject(r);
  ASSERT_TRUE(out.ok()) << key << ": " << out.error().Describe();
}

void S3ServerTest::TagAndShare(const std::string& key) {
  ASSERT_TRUE(client_->PutObjectTagging(bucket_, key, {{"colour", "blue"}}).ok()) << key;
  s3::PutObjectAclRequest acl;
  acl.bucket = bucket_;
  acl.key = key;
  acl.cannedAcl = "public-read";
  ASSERT_TRUE(client_->PutObjectAcl(acl).ok()) << key;
}

void S3ServerTest::PutEmpty(const std::vector<std::string>& keys) {
  constexpr size_t kThreads = 16;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < keys.size(); i += kThreads) {
        s3::PutObjectRequest r;
        r.bucket = bucket_;
        r.key = keys[i];
        r.body = std::make_shared<http::StringBody>("");
        if (!client_->PutObject(r).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0) << "of " << keys.size() << " uploads";
}

std::set<std::string> S3ServerTest::ListKeys(const std::string& prefix) {
  std::set<std::string> keys;
  s3::ListObjectsV2Request request;
  request.bucket = bucket_;
  request.prefix = prefix;
  for (;;) {
    auto page = client_->ListObjectsV2(request);
    EXPECT_TRUE(page.ok());
    if (!page.ok()) return keys;
    for (const auto& object : page.value().objects) keys.insert(object.key);
    if (!page.value().isTruncated) return keys;
    request.continuationToken = page.value().nextContinuationToken;
  }
}

std::string S3ServerTest::GetBody(const std::string& key) {
  s3::GetObjectRequest r;
  r.bucket = bucket_;
  r.key = key;
  auto out = client_->GetObject(r);
  EXPECT_TRUE(out.ok()) << key << ": " << out.error().Describe();
  return out.ok() ? out.value().body : "";
}

}  // namespace tavo::test
