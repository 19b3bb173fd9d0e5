#include "common/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(Base64, EncodesRfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64EncodeToString(c.plain, std::strlen(c.plain)), c.encoded);
    EXPECT_EQ(Base64DecodedLength(c.encoded), std::strlen(c.plain)) << c.encoded;
    char buf[16] = {};
    EXPECT_EQ(Base64DecodeString(c.encoded, buf, sizeof buf), std::strlen(c.plain));
    EXPECT_STREQ(buf, c.plain);
  }
}

TEST(Base64, LongInputHasNoLineBreaksAndRoundTrips) {
  std::vector<unsigned char> data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  std::string text = Base64EncodeToString(data.data(), data.size());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  ASSERT_EQ(text.size(), (data.size() + 2) / 3 * 4);

  std::vector<unsigned char> back(Base64DecodedLength(text.c_str()));
  size_t n = 0;
  ASSERT_TRUE(Base64Decode(text.data(), text.size(), back.data(), back.size(), &n));
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(back, data);
}

// Decoding used to read up to the text's length into a buffer sized for the
// decoded length, writing past its end.
TEST(Base64, DecodeNeverWritesPastCapacity) {
  std::string text = Base64EncodeToString("0123456789abcdef", 16);
  char buf[12];
  std::memset(buf, '#', sizeof buf);
  size_t n = 99;
  EXPECT_FALSE(Base64Decode(text.data(), text.size(), buf, 8, &n));
  for (size_t i = 8; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << i;
  EXPECT_EQ(Base64DecodeString(text, buf, 8), 0u);
}

TEST(Base64, InvalidTextDecodesToNothing) {
  char buf[16];
  EXPECT_EQ(Base64DecodeString("!!!!", buf, sizeof buf), 0u);
}
