// Encryption and framing of notification messages.
#include "notify/WireFormat.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/CloudLog.h"
#include "notify/NotificationRandom.h"

namespace {

// Opens the plaintext, so it is encrypted with the events. The array also holds a terminating
// zero, which is why its users pass the length 8 and not sizeof.
constexpr char kHeader[] = "tavoFSEV";
constexpr size_t kTagLength = 16;
constexpr size_t kNonceLength = 12;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// ERR_get_error takes the oldest entry of the thread's error queue, so the text fits the failure
// only if the queue was cleared before the operation, as EncryptEvents does.
std::string OpenSslError() {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return text;
}

// Lowest byte first, whatever the machine's byte order: 258 is written as 02 01 00 00.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Starts at the highest byte and shifts down to the lowest, undoing PutU32. The cast to uint8_t
// keeps a char of 0x80 or more from being sign-extended over the other bytes. The caller must have
// checked that four bytes exist at this position.
uint32_t GetU32(const std::string& in, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
  return v;
}

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

[[noreturn]] void Fail(int level, const std::string& text) {
  CloudLogPrintf(level, "%s", text.c_str());
  throw std::runtime_error(text);
}

// Expects ciphertext, tag and nonce in that order, and the caller holding NotifyCryptoMutex.
// Nothing in the plaintext is interpreted before the tag is verified, and the events are returned
// only when the last one has passed, so a throw at any event drops the whole batch.
std::vector<FileSyncEvent> DecryptOrThrow(const std::string& key, const std::string& data, const std::string& aad) {
  if (data.size() < 1 + kTagLength + kNonceLength)
    throw std::runtime_error("Encrypted data too small (< " + std::to_string(kTagLength + kNonceLength) + " bytes)");
  // With 100 bytes of data n is 72: the ciphertext is bytes 0 to 71, the tag 72 to 87 and the
  // nonce 88 to 99.
  const size_t n = data.size() - kTagLength - kNonceLength;
  const std::string tag = data.substr(n, kTagLength);
  const std::string nonce = data.substr(n + kTagLength);
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) Fail(LOG_ERROR, "Failed to create decryption context");
  // OpenSSL gets bare pointers and reads 32 key bytes and, by GCM's default, 12 nonce bytes, so a
  // shorter key has to be stopped before the call.
  if (key.size() != 32 ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1)
    Fail(LOG_ERROR, "Failed to initialize AES-GCM decryption");
  int len = 0;
  // A null output buffer marks this input as authenticated data only. It has to go in before the
  // ciphertext.
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1)
    Fail(LOG_ERROR, "Decryption update failed");
  std::string plain(n + kTagLength, '\0');
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, Bytes(data),
                        static_cast<int>(n)) != 1)
    Fail(LOG_ERROR, "Decryption update failed");
  size_t total = static_cast<size_t>(len);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, const_cast<char*>(tag.data())) != 1)
    Fail(LOG_ERROR, "Failed to set authentication tag");
  // This is where the tag is compared. Until it succeeds, plain holds unverified bytes.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) <= 0) {
    CloudLogPrintf(LOG_WARNING, "Authentication tag verification failed - possible tampering or corruption");
    throw std::runtime_error("Authentication tag verification failed");
  }
  total += static_cast<size_t>(len);
  plain.resize(total);
  if (plain.size() < 8 || std::memcmp(plain.data(), kHeader, 8) != 0)
    Fail(LOG_WARNING, "Invalid message header (expected 'tavoFSEV')");
  if (plain.size() < 12) throw std::runtime_error("Message too short: missing change count");
  const uint32_t count = GetU32(plain, 8);
  // Checked before the reserve below, so that a wild count cannot request a huge allocation.
  if (count > kMaxEventsPerMessage) {
    CloudLogPrintf(LOG_WARNING, "Suspicious number of events (%u) - possible corruption", count);
    throw std::runtime_error("Too many events: " + std::to_string(count));
  }
  CloudLogPrintf(LOG_DEV, "Received %u notification events", count);
  std::vector<FileSyncEvent> events;
  events.reserve(count);
  size_t pos = 12;
  for (uint32_t i = 1; i <= count; ++i) {
    // pos cannot pass the end, because each record is checked against the remaining bytes before
    // pos moves; the unsigned subtraction therefore does not wrap.
    if (plain.size() - pos < 4) {
      CloudLogPrintf(LOG_WARNING, "Message truncated during event parsing at event %u", i);
      throw std::runtime_error("Message truncated during event parsing");
    }
    const uint32_t length = GetU32(plain, pos);
    const std::string of = std::to_string(i) + " of " + std::to_string(count);
    if (length == 0) {
      CloudLogPrintf(LOG_WARNING, "Malformed event data: empty event for event %u of %u", i, count);
      throw std::runtime_error("Malformed event data: empty event for event " + of);
    }
    // Compares with what is left after the length field. With 30 bytes of plaintext and pos 12, 14
    // bytes remain: a length of 14 fits and 15 is refused.
    if (plain.size() - pos - 4 < length) {
      CloudLogPrintf(LOG_WARNING, "Malformed event data: truncated payload for event %u of %u", i, count);
      throw std::runtime_error("Malformed event data: truncated payload for event " + of);
    }
    FileSyncEvent e;
    // The two throws inside this block are caught below as well, so they leave with the event's
    // number in front, just like errors from the parser.
    try {
      ParseFileSyncEvent(plain.substr(pos + 4, length), e);
      if (e.event_ == kEventEmpty) {
        CloudLogPrintf(LOG_WARNING, "Failed to parse event %u", i);
        throw std::runtime_error("Failed to parse event " + std::to_string(i));
      }
      const int64_t now = WallClockMicros();
      // The limit is 120 seconds: an event of exactly that age still passes, and a single older
      // one rejects the message.
      if (e.event_created_timestamp_ < now - kMaxEventAgeMicros) {
        CloudLogPrintf(LOG_ERROR, "Event is too old: Event creation: '%llu', current: '%llu', min value: '%llu'",
                       static_cast<unsigned long long>(e.event_created_timestamp_),
                       static_cast<unsigned long long>(now),
                       static_cast<unsigned long long>(now - kMaxEventAgeMicros));
        throw std::runtime_error("Event is too old: " + std::to_string(i));
      }
    } catch (const std::exception& ex) {
      CloudLogPrintf(LOG_WARNING, "Exception while parsing event %u: %s", i, ex.what());
      throw std::runtime_error("Error parsing event " + std::to_string(i) + ": " + ex.what());
    }
    events.push_back(std::move(e));
    pos += 4 + length;
  }
  return events;
}

}  // namespace

std::mutex& NotifyCryptoMutex() {
  static std::mutex* mutex = new std::mutex;  // never destroyed: fork handlers use it at exit too
  return *mutex;
}

NonceSequence::NonceSequence() : base_(RandomBytes(kNonceLength)) {}

// Only the counter needs the lock, since base_ does not change after construction. For c = 258,
// byte 0 is XORed with 02 and byte 1 with 01; bytes 8 to 11 stay as drawn. A base passed to the
// constructor must have at least 8 bytes for this loop, and 12 for the cipher.
std::string NonceSequence::Next() {
  uint64_t c;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    c = counter_++;
  }
  std::string nonce = base_;
  for (int i = 0; i < 8; ++i) nonce[static_cast<size_t>(i)] ^= static_cast<char>((c >> (8 * i)) & 0xFF);
  return nonce;
}

std::string MessageAad(const std::string& channelHash) {
  std::string aad;
  aad.push_back(static_cast<char>(kMessageVersion & 0xFF));
  aad.push_back(static_cast<char>(kMessageVersion >> 8));
  return aad + channelHash;
}

// Builds the plaintext as header, event count, then a length and a record per event, and sends
// version, ciphertext, tag and nonce. Two records of 50 and 70 bytes give 8 + 4 + 54 + 74 = 140
// bytes of plaintext and a message of 2 + 140 + 16 + 12 = 170.
std::string EncryptEvents(NonceSequence& nonces, const std::string& key, const std::vector<FileSyncEvent>& events,
                          const std::string& channelHash) {
  if (key.size() != 32) {
    CloudLogPrintf(LOG_ERROR, "Encryption fail: Incorrect key size: %lu", static_cast<unsigned long>(key.size()));
    return {};
  }
  try {
    // Drawn before anything can fail: a failed attempt uses up its number, and the next message
    // gets a new one. Reusing a nonce with the same key would break GCM.
    const std::string nonce = nonces.Next();
    std::string plain(kHeader, 8);
    PutU32(plain, static_cast<uint32_t>(events.size()));
    for (const FileSyncEvent& e : events) {
      std::string record = SerializeFileSyncEvent(e);
      PutU32(plain, static_cast<uint32_t>(record.size()));
      plain += record;
    }
    const std::string aad = MessageAad(channelHash);
    // Taken only now, so that threads can serialize their events side by side.
    std::lock_guard<std::mutex> crypto(NotifyCryptoMutex());
    ERR_clear_error();
    Ctx ctx(EVP_CIPHER_CTX_new());
    auto fail = [](const char* format) {
      CloudLogPrintf(LOG_ERROR, format, OpenSslError().c_str());
      return std::string();
    };
    if (!ctx) return fail("Failed to create encryption context: %s");
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1)
      return fail("Failed to initialize encryption: %s");
    int len = 0;
    std::string cipher(plain.size() + kTagLength, '\0');
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len, Bytes(plain),
                          static_cast<int>(plain.size())) != 1)
      return fail("Failed during encryption update: %s");
    size_t total = static_cast<size_t>(len);
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + total, &len) != 1)
      return fail("Failed to finalize encryption: %s");
    total += static_cast<size_t>(len);
    cipher.resize(total);
    char tag[kTagLength];
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, tag) != 1)
      return fail("Failed to get authentication tag: %s");
    // The first two bytes of the authenticated data are the version. The channel hash is not sent,
    // so the receiver has to supply the same one for the tag to match.
    std::string message = aad.substr(0, 2) + cipher + std::string(tag, kTagLength) + nonce;
    CloudLogPrintf(LOG_DEV, "Successfully encrypted %zu events (%zu bytes)", events.size(), message.size());
    return message;
  } catch (const std::exception& e) {
    CloudLogPrintf(LOG_ERROR, "Exception in encryption: %s", e.what());
    return {};
  }
}

// The version is authenticated through this side's kMessageVersion, not through the bytes
// received, so a message made with another version fails its tag. The mutex is released before the
// handler logs and rethrows.
std::vector<FileSyncEvent> DecryptEvents(const std::string& key, const std::string& data,
                                         const std::string& channelHash) {
  try {
    std::lock_guard<std::mutex> crypto(NotifyCryptoMutex());
    return DecryptOrThrow(key, data, MessageAad(channelHash));
  } catch (const std::runtime_error& e) {
    CloudLogPrintf(LOG_ERROR, "Decrypt error: %s", e.what());
    throw;
  }
}

// The bytes are shaped like UTF-8, but each longer form starts counting where the shorter one
// ends: one byte covers 0 to 127, two 128 to 2175, three 2176 to 67711, four 67712 to 2164863. An
// empty frame gives (1, 0), so callers must test the first number to recognise a failure.
std::pair<size_t, size_t> DecodeLengthPrefix(const std::string& buffer, size_t pos) {
  if (pos >= buffer.size()) return {0, 0};
  const size_t left = buffer.size() - pos;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(buffer[pos + i]); };
  // True when that many bytes follow the lead byte and each has the form 10xxxxxx.
  auto follows = [&](size_t count) {
    if (left < count + 1) return false;
    for (size_t i = 1; i <= count; ++i)
      if ((byte(i) & 0xC0) != 0x80) return false;
    return true;
  };
  const uint8_t b = byte(0);
  if (b < 0x80) return {1, b};
  // For C3 A8 the payload bits are 3 and 40: 3 * 64 + 40 = 232, plus 128 gives 360.
  if (b >= 0xC0 && b <= 0xDF && follows(1)) return {2, (((b & 0x1Fu) << 6) | (byte(1) & 0x3Fu)) + 128};
  if (b >= 0xE0 && b <= 0xEF && follows(2))
    return {3, (((b & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu)) + 2176};
  if (b >= 0xF0 && b <= 0xF7 && follows(3))
    return {4, (((b & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu)) +
                   67712};
  // A prefix cut off by the end of the buffer and an invalid one look the same to the caller.
  return {0, 0};
}

// Subtracts the start of the range before splitting the value into six-bit groups, mirroring
// DecodeLengthPrefix. 360 becomes 232, written as C3 A8; 5000 becomes 2824, written as E0 AC 88.
std::string EncodeLengthPrefix(size_t length) {
  std::string out;
  auto cont = [&out](size_t v) { out.push_back(static_cast<char>(0x80 | (v & 0x3F))); };
  if (length < 128) {
    out.push_back(static_cast<char>(length));
  } else if (length < 2176) {
    const size_t v = length - 128;
    out.push_back(static_cast<char>(0xC0 | (v >> 6)));
    cont(v);
  } else if (length < 67712) {
    const size_t v = length - 2176;
    out.push_back(static_cast<char>(0xE0 | (v >> 12)));
    cont(v >> 6);
    cont(v);
  } else {
    const size_t v = length - 67712;
    out.push_back(static_cast<char>(0xF0 | (v >> 18)));
    cont(v >> 12);
    cont(v >> 6);
    cont(v);
  }
  return out;
}
