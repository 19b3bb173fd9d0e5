// Messages: sizes, nonces, the receiver's limits, the authenticated
// channel, and the stream's length prefixes.
#include "notify/WireFormat.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace {

// AES-256 takes a key of exactly 32 bytes.
const std::string kKey(32, 'k');
const std::string kChannel(64, 'c');

// Gives the text of the error DecryptEvents raised, or an empty string when it accepted the data,
// so an expected "" in a case means the message passed. Exceptions not derived from
// std::runtime_error go through and fail the test.
std::string Failure(const std::string& key, const std::string& data, const std::string& channel = kChannel) {
  try {
    (void)DecryptEvents(key, data, channel);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Stamped with the current time because the receiver refuses old events; tests of the age limit
// move the stamp back from here.
FileSyncEvent Fresh(const std::string& path) {
  return FileSyncEvent(kEventCreated, path, "", ~0ull, 0, WallClockMicros());
}

// A message over an arbitrary plaintext, to reach the checks behind the tag.
std::string SealPlain(const std::string& plain, const std::string& channel = kChannel) {
  const std::string nonce(12, 'n');
  // Must match what DecryptEvents authenticates, the two zero bytes that lead a message and then
  // the channel, or every sealed plaintext would stop at the tag check.
  const std::string aad = std::string(2, '\0') + channel;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string cipher(plain.size() + 16, '\0');
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // A null output buffer makes this call take the bytes as authenticated data only; it has to come
  // before the plaintext is encrypted.
  EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  // GCM adds no bytes here, but the tag can be fetched only after this call.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + len, &len);
  cipher.resize(plain.size());
  char tag[16];
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  // Ciphertext, 16-byte tag, 12-byte nonce, without the two leading zero bytes: the form
  // DecryptEvents takes.
  return cipher + std::string(tag, 16) + nonce;
}

// The four bytes are in the host's own order.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The count is written as given and not checked against the records, so a test can announce 2
// events and supply one.
std::string Batch(uint32_t count, const std::vector<std::string>& records) {
  std::string plain = "tavoFSEV" + U32(count);
  for (const auto& r : records) plain += U32(static_cast<uint32_t>(r.size())) + r;
  return plain;
}

TEST(WireFormat, MessageLayoutAndRoundTrip) {
  NonceSequence nonces;
  FileSyncEvent e = Fresh("file");
  const size_t r = SerializeFileSyncEvent(e).size();
  std::string message = EncryptEvents(nonces, kKey, {e}, kChannel);
  // 2 leading bytes, 8 of "tavoFSEV", 4 of count, 4 of record length, the record, 16 of tag and 12
  // of nonce: 46 + r.
  ASSERT_EQ(message.size(), 46 + r);
  EXPECT_EQ(message.substr(0, 2), std::string(2, '\0'));
  auto events = DecryptEvents(kKey, message.substr(2), kChannel);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].arg1_, "file");
  // Bytes after the last entry are ignored.
  EXPECT_EQ(DecryptEvents(kKey, SealPlain(Batch(1, {SerializeFileSyncEvent(e)}) + "junk"), kChannel).size(), 1u);
  // A key of the wrong length gives an empty message, not an exception.
  EXPECT_TRUE(EncryptEvents(nonces, std::string(31, 'k'), {e}, kChannel).empty());
}

TEST(WireFormat, NoncesFollowTheCounter) {
  const std::string base = "0123456789ab";
  NonceSequence nonces(base);
  std::vector<std::string> seen;
  for (int i = 0; i < 257; ++i) seen.push_back(nonces.Next());
  EXPECT_EQ(seen[0], base);
  // The counter is XORed into the base with its lowest byte first: 1 changes byte 0 only, while
  // 256 (0x0100) changes byte 1 and leaves byte 0 as it was.
  EXPECT_EQ(seen[1][0], base[0] ^ 1);
  EXPECT_EQ(seen[1].substr(1), base.substr(1));
  EXPECT_EQ(seen[256][1], base[1] ^ 1);
  EXPECT_EQ(seen[256][0], base[0]);
  // A message carries its nonce last.
  NonceSequence messages(base);
  std::string first = EncryptEvents(messages, kKey, {Fresh("f")}, kChannel);
  std::string second = EncryptEvents(messages, kKey, {Fresh("f")}, kChannel);
  EXPECT_EQ(first.substr(first.size() - 12), base);
  // Equal to the second value of the sequence, so each message uses up exactly one nonce.
  EXPECT_EQ(second.substr(second.size() - 12), seen[1]);
}

// Messages named no channel in their authenticated data, so one replayed
// into another channel of the same bucket (same key) was accepted there.
TEST(WireFormat, MessageOfAnotherChannelOrKeyFailsTheTag) {
  NonceSequence nonces;
  std::string data = EncryptEvents(nonces, kKey, {Fresh("f")}, kChannel).substr(2);
  EXPECT_EQ(Failure(kKey, data, std::string(64, 'd')), "Authentication tag verification failed");
  // The other key also has 32 bytes, so it is the tag that fails and not the key's length.
  EXPECT_EQ(Failure(std::string(32, 'x'), data), "Authentication tag verification failed");
}

// Each plaintext is well formed up to the check it aims at. The 10001 case carries no records,
// which shows that the count is judged before any entry is read.
TEST(WireFormat, ReceiverLimits) {
  const std::string ok = SerializeFileSyncEvent(Fresh("f"));
  FileSyncEvent old = Fresh("f");
  // Stamps are in microseconds, so this is 121 s; with the 119 s case it brackets the age limit.
  old.event_created_timestamp_ -= 121'000'000;
  FileSyncEvent recent = Fresh("f");
  recent.event_created_timestamp_ -= 119'000'000;
  std::vector<std::string> tenThousand(10000, ok);
  struct {
    const char* name;
    std::string data;
    const char* error;
  } cases[] = {
      {"28 bytes", std::string(28, 'x'), "Encrypted data too small (< 28 bytes)"},
      {"one-byte plaintext", SealPlain("t"), "Invalid message header (expected 'tavoFSEV')"},
      {"no count", SealPlain("tavoFSEV"), "Message too short: missing change count"},
      {"10001 events", SealPlain(Batch(10001, {})), "Too many events: 10001"},
      {"10000 events", SealPlain(Batch(10000, tenThousand)), ""},
      {"count 2, one entry", SealPlain(Batch(2, {ok})), "Message truncated during event parsing"},
      {"empty record", SealPlain(Batch(1, {""})), "Malformed event data: empty event for event 1 of 1"},
      {"record past the end", SealPlain("tavoFSEV" + U32(1) + U32(50) + ok),
       "Malformed event data: truncated payload for event 1 of 1"},
      {"121 s old", SealPlain(Batch(1, {SerializeFileSyncEvent(old)})),
       "Error parsing event 1: Event is too old: 1"},
      {"119 s old", SealPlain(Batch(1, {SerializeFileSyncEvent(recent)})), ""},
      {"bad record", SealPlain(Batch(1, {std::string("\x02\x00", 2)})), "Error parsing event 1: Event malormed 1"},
      {"empty type", SealPlain(Batch(1, {std::string(1, '\0')})), "Error parsing event 1: Failed to parse event 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Failure(kKey, c.data), c.error) << c.name;
}

TEST(WireFormat, LengthPrefixes) {
  struct {
    size_t length;
    // Each longer form starts counting where the shorter one ends: two bytes hold length - 128 in
    // 11 bits, up to 2175, and three hold length - 2176 in 16 bits, up to 67711.
    size_t bytes;
  } cases[] = {{0, 1}, {127, 1}, {128, 2}, {2175, 2}, {2176, 3}, {65536, 3}, {67712, 4}};
  for (const auto& c : cases) {
    std::string prefix = EncodeLengthPrefix(c.length);
    EXPECT_EQ(prefix.size(), c.bytes) << c.length;
    // The decoder returns the bytes consumed and the length; the added "x" checks that it stops at
    // the prefix's end.
    EXPECT_EQ(DecodeLengthPrefix(prefix + "x", 0), std::make_pair(c.bytes, c.length)) << c.length;
  }
  EXPECT_EQ(EncodeLengthPrefix(128), "\xC0\x80");
  EXPECT_EQ(EncodeLengthPrefix(2176), "\xE0\x80\x80");
  // Incomplete and invalid prefixes look alike.
  for (const std::string& bad : {std::string("\xC0"), std::string("\x80"), std::string("\xC0\x41"),
                                std::string("\xF8\x80\x80\x80"), std::string()})
    EXPECT_EQ(DecodeLengthPrefix(bad, 0).first, 0u);
}

}  // namespace
