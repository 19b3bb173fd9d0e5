// What crosses the wire of change notifications: the message (version,
// AES-256-GCM ciphertext of a batch of event records, tag, nonce), the
// per-sender nonce sequence, and the length prefix of the subscription
// stream's frames. The version and the channel hash are authenticated with
// the ciphertext, so a message replayed into another channel of the bucket
// fails its tag. Any thread may call; a NonceSequence is shared by the
// threads of one sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "metadata/FileSyncEvent.h"

inline constexpr uint16_t kMessageVersion = 0;
inline constexpr size_t kMaxFrameLength = 65536;
inline constexpr uint32_t kMaxEventsPerMessage = 10000;
inline constexpr int64_t kMaxEventAgeMicros = 120'000'000;

// A random 12-byte base and a counter: message c uses the base with bytes
// 0 to 7 XORed with c, little-endian, so no two messages share a nonce.
class NonceSequence {
 public:
  NonceSequence();  // draws the base from the kernel
  explicit NonceSequence(std::string base) : base_(std::move(base)) {}
  [[nodiscard]] std::string Next();

 private:
  std::string base_;
  std::mutex mutex_;
  uint64_t counter_ = 0;  // guarded by mutex_
};

// Held around every OpenSSL call of the notifications, and by the fork
// handlers across fork: a lock OpenSSL took inside such a call on another
// thread would otherwise stay taken for ever in the child.
[[nodiscard]] std::mutex& NotifyCryptoMutex();

// The authenticated data of a channel's messages: the version (2 bytes,
// little-endian) and the channel hash.
[[nodiscard]] std::string MessageAad(const std::string& channelHash);

// The message; empty on failure (logged).
[[nodiscard]] std::string EncryptEvents(NonceSequence& nonces, const std::string& key,
                                        const std::vector<FileSyncEvent>& events, const std::string& channelHash);
// The events of a message without its 2-byte version; throws
// std::runtime_error on any failure, and no event of a failed message is
// delivered.
[[nodiscard]] std::vector<FileSyncEvent> DecryptEvents(const std::string& key, const std::string& data,
                                                       const std::string& channelHash);

// (prefix bytes, length) of the frame prefix at pos; (0, 0) when no
// complete valid prefix starts there.
[[nodiscard]] std::pair<size_t, size_t> DecodeLengthPrefix(const std::string& buffer, size_t pos);
// The shortest prefix of a length up to 2164863.
[[nodiscard]] std::string EncodeLengthPrefix(size_t length);
