#include "cloud/client/TransportSafety.h"

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

namespace {

// skip-ssl turns certificate checks off for the bucket's own custom
// endpoint only; an Amazon endpoint is always verified, and either switch
// is reported whenever a client is built with it.
TEST(TransportSafetyTest, CertificateChecksStayOnForAmazon) {
  struct Case {
    bool skip;
    const char* endpoint;
    const char* bucket;
    const char* warning;
  } cases[] = {
      {true, "https://minio.local:9000", "b", "Bucket b: TLS certificate verification is off for "
                                              "https://minio.local:9000"},
      {true, "", "", "Bucket b: skip-ssl ignored"},
      {true, "https://s3.eu-west-1.amazonaws.com", "", "Bucket b: skip-ssl ignored"},
      {false, "https://minio.local:9000", "", nullptr},
  };
  for (const Case& c : cases) {
    Credentials credentials;
    credentials.bucket = "b";
    credentials.skip_ssl_verify = c.skip;
    credentials.endpoint = c.endpoint;
    EXPECT_EQ(NoVerifyTlsBucket(credentials), c.bucket) << c.endpoint;
    tavo::test::LogCapture log;
    WarnInsecureTransport(credentials);
    if (c.warning)
      EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
    else
      EXPECT_EQ(log.Text(), "");
  }
}

TEST(TransportSafetyTest, PlainHttpIsReported) {
  Credentials credentials;
  credentials.bucket = "b";
  credentials.disable_ssl = true;
  tavo::test::LogCapture log;
  WarnInsecureTransport(credentials);
  EXPECT_TRUE(log.Contains("Bucket b: plain HTTP without TLS (disable-ssl)")) << log.Text();
  EXPECT_EQ(NoVerifyTlsBucket(credentials), "");
}

}  // namespace
