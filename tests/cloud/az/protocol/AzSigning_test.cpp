// Shared Key strings to sign, block ids, names and URLs for messages.
#include <gtest/gtest.h>

#include "cloud/az/protocol/AzSharedKey.h"
#include "cloud/az/protocol/AzTypes.h"
#include "cloud/az/protocol/AzUrl.h"

namespace tavo::az {
namespace {

TEST(AzSharedKey, StringToSignPutsEveryPieceInItsPlace) {
  // The headers are out of order, in mixed case and padded. The x-ms- ones must come out
  // lower-cased, trimmed and sorted by name, while Content-Type, If-Match and Content-MD5 fill
  // fixed lines whose places stay empty when unset.
  http::HeaderList headers = {{"x-ms-version", "2021-12-02"},
                              {"Content-Type", "text/plain"},
                              {"X-MS-Meta-Owner", "  1000 "},
                              {"x-ms-date", "Sat, 19 Dec 2026 06:00:00 GMT"},
                              {"If-Match", "\"0x1\""},
                              {"Content-MD5", "md5=="}};
  SigningInput in;
  in.method = http::Method::Put;
  // The account is put before this path, so a path-style endpoint names it twice in the signed
  // resource, and the escapes stay as sent.
  in.encodedPath = "/devstoreaccount1/c/a%20b%2Bc";
  // Names are lower-cased and sorted; the repeated include becomes one line with its values sorted
  // and joined by a comma.
  in.query = {{"comp", "block"}, {"BlockId", "AAAAAAAAAAA="}, {"include", "uncommittedblobs"}, {"include", "metadata"}};
  in.headers = &headers;
  in.contentLength = 11;
  EXPECT_EQ(SharedKeyStringToSign("devstoreaccount1", in),
            "PUT\n\n\n11\nmd5==\ntext/plain\n\n\n\"0x1\"\n\n\n\n"
            "x-ms-date:Sat, 19 Dec 2026 06:00:00 GMT\nx-ms-meta-owner:1000\nx-ms-version:2021-12-02\n"
            "/devstoreaccount1/devstoreaccount1/c/a%20b%2Bc\nblockid:AAAAAAAAAAA=\ncomp:block\n"
            "include:metadata,uncommittedblobs");

  // in.headers still points at this list, so the new contents are what gets signed next.
  headers = {{"x-ms-date", "d"}};
  in.method = http::Method::Get;
  in.encodedPath = "/";
  in.query.clear();
  in.contentLength = 0;
  EXPECT_EQ(SharedKeyStringToSign("acct", in), "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:d\n/acct/")
      << "a zero length is signed as empty";
  // A key that is not base64 yields an empty header value rather than a signature.
  EXPECT_EQ(SharedKeyAuthorization("acct", "not base64!", in), "");
  EXPECT_EQ(SharedKeyAuthorization("acct", "a2V5", in).rfind("SharedKey acct:", 0), 0u);
}

TEST(AzBlockIds, EightByteCounterLowByteFirst) {
  struct Case {
    uint64_t counter;
    const char* id;
  } cases[] = {{0, "AAAAAAAAAAA="}, {1, "AQAAAAAAAAA="}, {256, "AAEAAAAAAAA="}, {~0ULL, "//////////8="}};
  for (const Case& c : cases) EXPECT_EQ(BlockIdFor(c.counter), c.id) << c.counter;
}

TEST(AzUrl, EncodingDecodingAndMessageForms) {
  EXPECT_EQ(PercentEncode("a b+c%d#e?f//g\xC3\xA9", "/"), "a%20b%2Bc%25d%23e%3Ff//g%C3%A9");
  EXPECT_EQ(PercentEncode("x/y"), "x%2Fy");
  // Escapes that are malformed or cut short pass through unchanged.
  EXPECT_EQ(PercentDecode("a%20b%2fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(EncodeQuery({{"prefix", "a b"}, {"marker", ""}}), "prefix=a%20b&marker=");

  // An @ marks user info only before the first slash of the path, so the one in a@b stays.
  struct Case {
    const char* url;
    const char* forMessages;
    const char* host;
  } cases[] = {
      {"https://acct.blob.core.windows.net/c/b?sv=1&sig=SECRET", "https://acct.blob.core.windows.net/c/b",
       "acct.blob.core.windows.net"},
      {"http://user:pw@127.0.0.1:10000/devstoreaccount1#frag", "http://127.0.0.1:10000/devstoreaccount1", "127.0.0.1"},
      {"http://[::1]:8080/x?q", "http://[::1]:8080/x", "::1"},
      {"https://host/a@b", "https://host/a@b", "host"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlForMessages(c.url), c.forMessages) << c.url;
    EXPECT_EQ(UrlHost(c.url), c.host) << c.url;
  }
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("localhost"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_FALSE(IsLoopbackHost("128.0.0.1"));
  // Starting with 127. is not enough to be loopback.
  EXPECT_FALSE(IsLoopbackHost("127.example.com.evil"));
  // Counts code points: one of four bytes, a, b and one of two bytes make 4. The literal is split
  // so that ab is not read as part of the hex escape.
  EXPECT_EQ(Utf8Length("\xF3\xBB\xBE\x80" "ab\xC3\xA9"), 4u);
}

}  // namespace
}  // namespace tavo::az
