// SigV4 against the example values AWS publishes for S3 (examplebucket,
// 24 May 2013) and the signing-key example of the general reference.
#include "cloud/s3/protocol/S3Signer.h"

#include <gtest/gtest.h>

#include "cloud/http/Digest.h"

namespace tavo::s3 {
namespace {

const AwsCredentials kExampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const auto kExampleTime = std::chrono::system_clock::from_time_t(1369353600);  // 2013-05-24T00:00:00Z

std::string AuthorizationOf(const http::HeaderList& h) {
  for (const auto& [k, v] : h)
    if (k == "Authorization") return v;
  return "";
}

struct Vector {
  const char* what;
  http::Method method;
  const char* path;
  QueryParams query;
  http::HeaderList headers;
  std::string payloadHash;
  const char* signedHeaders;
  const char* signature;
};

TEST(S3Signer, PublishedExamples) {
  const std::string putBody = "Welcome to Amazon S3.";
  const Vector vectors[] = {
      {"GET object with range", http::Method::Get, "/test.txt", {},
       {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}}, kEmptyPayloadSha256,
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object, '$' in the key", http::Method::Put, "/test%24file.text", {},
       {{"Host", "examplebucket.s3.amazonaws.com"},
        {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       http::HexLower(http::Sha256(putBody)), "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle (bare sub-resource)", http::Method::Get, "/", {{"lifecycle", ""}},
       {{"Host", "examplebucket.s3.amazonaws.com"}}, kEmptyPayloadSha256, "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket list, query sorted", http::Method::Get, "/", {{"prefix", "J"}, {"max-keys", "2"}},
       {{"Host", "examplebucket.s3.amazonaws.com"}}, kEmptyPayloadSha256, "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.what);
    http::HeaderList headers = v.headers;
    SigningRequest r;
    r.method = v.method;
    r.encodedPath = v.path;
    r.query = v.query;
    r.headers = &headers;
    r.payloadHash = v.payloadHash;
    r.region = "us-east-1";
    r.now = kExampleTime;
    (void)SignV4(r, kExampleKeys);
    EXPECT_EQ(AuthorizationOf(headers),
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                          "SignedHeaders=") +
                  v.signedHeaders + ",Signature=" + v.signature);
  }
}

TEST(S3Signer, SigningKeyExample) {
  EXPECT_EQ(http::HexLower(DeriveSigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

// The session token and per-client extra headers must be covered by the
// signature, and anonymous requests must go out without one.
TEST(S3Signer, TokenExtraHeadersAndAnonymous) {
  http::HeaderList headers{{"Host", "h"}, {"Consistency-Control", "strong-site"}, {"User-Agent", "x"}};
  SigningRequest r;
  r.headers = &headers;
  r.payloadHash = kUnsignedPayload;
  r.region = "eu-west-1";
  r.now = kExampleTime;
  AwsCredentials withToken = kExampleKeys;
  withToken.sessionToken = "TOKEN";
  std::string canonical = SignV4(r, withToken);
  EXPECT_NE(canonical.find("x-amz-security-token:TOKEN\n"), std::string::npos);
  EXPECT_NE(AuthorizationOf(headers).find(
                "SignedHeaders=consistency-control;host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos);
  EXPECT_NE(canonical.find("\nUNSIGNED-PAYLOAD"), std::string::npos);

  http::HeaderList anon{{"Host", "h"}};
  r.headers = &anon;
  EXPECT_EQ(SignV4(r, AwsCredentials{}), "");
  EXPECT_EQ(anon.size(), 1u);
}

}  // namespace
}  // namespace tavo::s3
