/*
 * Readies each test on the program's one shared server: SetUp wipes the server's state, makes the
 * bucket, then loads the credentials and builds client_ from them. Put and Get go through client_
 * and bucket_, so they work only after SetUp has finished.
 */
#include "tests/support/GcsServerTest.h"

#include "cloud/http/Digest.h"
#include "common/Crc32c.h"

namespace tavo::test {

void GcsServerTest::SetUp() {
  server_ = GcsTestEnvironment::Server();
  // Missing Python modules skip the test; a start that failed for another reason fails at the
  // assertion below.
  if (!server_ && GcsTestEnvironment::Unavailable()) GTEST_SKIP() << GcsTestEnvironment::Why();
  ASSERT_NE(server_, nullptr) << GcsTestEnvironment::Why();
  server_->Reset();
  ASSERT_TRUE(server_->CreateBucket(bucket_));
  // Client() reads credentials_, so this assignment has to come first.
  credentials_ = Credentials();
  client_ = Client();
}

std::shared_ptr<gs::ServiceAccountCredentials> GcsServerTest::Credentials() const {
  auto c = gs::ServiceAccountCredentials::FromFile(server_->keyFile());
  EXPECT_TRUE(c.ok()) << c.error().Describe();
  return c.ok() ? c.value() : nullptr;
}

std::unique_ptr<gs::GsProtocolClient> GcsServerTest::Client(
    const std::function<void(gs::GsClientConfig&)>& edit) const {
  gs::GsClientConfig cfg = server_->ClientConfig(credentials_);
  if (edit) edit(cfg);
  return std::make_unique<gs::GsProtocolClient>(cfg);
}

gs::ObjectMetadata GcsServerTest::Put(const std::string& name, const std::string& data) {
  gs::InsertObjectRequest r;
  r.bucket = bucket_;
  r.name = name;
  r.body = std::make_shared<http::StringBody>(data);
  auto out = client_->InsertObject(r);
  EXPECT_TRUE(out.ok()) << name << ": " << out.error().Describe();
  // The failure above is not fatal, so the test goes on with empty metadata.
  return out.ok() ? out.value() : gs::ObjectMetadata{};
}

std::string GcsServerTest::Get(const std::string& name) {
  gs::ReadObjectRequest r;
  r.bucket = bucket_;
  r.name = name;
  auto out = client_->ReadObject(r);
  EXPECT_TRUE(out.ok()) << name << ": " << out.error().Describe();
  return out.ok() ? out.value().body : std::string();
}

std::string Crc32cBase64(const std::string& data) {
  uint32_t c = Crc32c(data.data(), data.size());
  // Shifts fix the byte order whatever the host's: 0x01020304 becomes the bytes 01 02 03 04, in
  // Base64 "AQIDBA==".
  const char bytes[4] = {static_cast<char>(c >> 24), static_cast<char>(c >> 16), static_cast<char>(c >> 8),
                         static_cast<char>(c)};
  return http::Base64Encode(std::string_view(bytes, 4));
}

}  // namespace tavo::test
