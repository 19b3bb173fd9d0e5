// The subscription stream of one watched location.
#include "notify/NotificationWatcher.h"

#include <atomic>
#include <stdexcept>

#include "cloud/http/CurlTransfer.h"
#include "common/CloudLog.h"
#include "common/GlobalOptions.h"
#include "notify/FileSyncManager.h"
#include "notify/NotificationInfo.h"
#include "notify/NotificationRandom.h"
#include "notify/NotificationUri.h"
#include "notify/SyncInfo.h"
#include "notify/WireFormat.h"

namespace {

// Shared by the whole process: a time-out seen by one watcher changes the next request that any
// watcher prepares.
std::atomic<int> g_heartbeatSeconds{0};

// The nonce is read from the last bytes of a message; HandleMessage cuts it off there for the
// replay check.
constexpr size_t kNonceLength = 12;

}  // namespace

int NotificationWatcher::HeartbeatInterval() { return g_heartbeatSeconds.load(); }
void NotificationWatcher::SetHeartbeatInterval(int seconds) { g_heartbeatSeconds.store(seconds); }

NotificationWatcher::NotificationWatcher(const std::string& uri, SyncInfoCache* cache, EventSink sink)
    : sink_(std::move(sink)) {
  if (!sink_) sink_ = [](const FileSyncEvent& e, const std::string& root) { FileSyncManager::HandleEvent(e, root); };
  urlPrefix_ = GetNotificationUrl() + "/subscribe/";
  std::tie(bucketPart_, pathPart_) = SplitBucketUri(uri);
  if (bucketPart_.empty()) throw std::runtime_error("Incorrect path supplied: " + uri);
  root_ = bucketPart_ + "/" + pathPart_;
  // This lookup needs the split bucket and path, and the key and the URL need its result, so the
  // order of these steps is fixed. The handle is created after the last of these checks, since a
  // throwing constructor would not run the destructor that frees it.
  auto [hash, seed] = GetHashSeed(cache ? *cache : SyncInfoCacheInst(), bucketPart_, pathPart_);
  if (hash.empty()) throw std::runtime_error("Failed to get bucket hash");
  if (seed.empty()) throw std::runtime_error("Failed to get bucket seed");
  channelHash_ = hash;
  key_ = DeriveEncryptionKey(bucketPart_, seed);
  urlPrefix_ += channelHash_ + "/" + std::to_string(NotificationInfo()) + "/";
  handle_ = tavo::http::NewEasyHandle();
  if (!handle_) throw std::runtime_error("Failed to initialize curl");
  // A program started by exec must not inherit the long poll: the relay
  // would keep it listed, and go on writing into it, for its whole time.
  tavo::http::OpenSocketsPrivately(handle_);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  // The stream may be silent for long. After 30 idle seconds the system probes the peer every 15,
  // so a dead connection ends instead of waiting for data that cannot come.
  curl_easy_setopt(handle_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle_, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(handle_, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
}

NotificationWatcher::~NotificationWatcher() {
  // libcurl expects an easy handle to be off its multi handle before this call, so the owner
  // removes it first.
  if (handle_) curl_easy_cleanup(handle_);
}

// Has to run before each transfer, not just the first: it renews the token, picks up a heartbeat
// interval learned meanwhile, and starts the clock that OnTransferDone measures against.
void NotificationWatcher::Prepare() {
  const std::string token = RandomHex(8);
  url_ = urlPrefix_ + NotificationId(channelHash_, token) + "/" + token;
  if (int hb = HeartbeatInterval(); hb > 0) url_ += "?hb=" + std::to_string(hb);
  curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
  CloudLogPrintf(LOG_TRACE, "Prepared watch at '%s'", url_.c_str());
  requestStart_ = std::chrono::steady_clock::now();
  // A frame cut off by the end of the last request is not continued by the next one; leftover
  // bytes would shift every later length prefix.
  buffer_.clear();
  offset_ = 0;
}

// Learns only from a 504 that came after at least two seconds; a quicker one says nothing about
// how long an idle request is kept.
void NotificationWatcher::OnTransferDone(long status, std::chrono::steady_clock::time_point now) {
  if (status != 504) return;
  const auto elapsed = now - requestStart_;
  if (elapsed < std::chrono::seconds(2)) return;
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // Whole seconds, rounded down: a time-out after 61.5 s gives 61 * 3 / 4 = 45, which leaves a
  // margin before the gateway's limit.
  const int interval = static_cast<int>(seconds * 3 / 4);
  if (interval <= 0) return;
  const int old = HeartbeatInterval();
  if (old == 0) {
    CloudLogPrintf(LOG_DEV, "Learned heartbeat interval: %ds (server timeout ~%llds)", interval, seconds);
  } else if (old != interval) {
    CloudLogPrintf(LOG_DEV, "Updated heartbeat interval: %ds -> %ds (server timeout ~%llds)", old, interval,
                   seconds);
  }
  SetHeartbeatInterval(interval);
}

size_t NotificationWatcher::OnData(char* data, size_t size, size_t count, void* self) {
  return static_cast<NotificationWatcher*>(self)->Receive(data, size * count);
}

size_t NotificationWatcher::Receive(const char* data, size_t n) {
  try {
    const size_t unconsumed = buffer_.size() - offset_;
    // Counts only bytes not yet consumed, so up to kCompactAfter bytes of handled frames may lie
    // in the buffer on top of the limit. Returning 0 for a non-empty chunk makes libcurl abort the
    // transfer.
    if (unconsumed + n > kMaxBuffered) {
      CloudLogPrintf(LOG_ERROR, "Receive buffer would exceed maximum size (%zu + %zu bytes), resetting", unconsumed,
                     n);
      buffer_.clear();
      offset_ = 0;
      return 0;
    }
    buffer_.append(data, n);
    while (offset_ < buffer_.size()) {
      auto [prefix, length] = DecodeLengthPrefix(buffer_, offset_);
      // The prefix itself is still incomplete; the bytes stay and the next chunk completes them.
      if (prefix == 0) break;
      if (length == 0) {
        CloudLogPrintf(LOG_TRACE, "Notification heartbeat received");
        offset_ += prefix;
        continue;
      }
      if (length > kMaxFrameLength) {
        CloudLogPrintf(LOG_ERROR, "Message length %u exceeds maximum (%zu), resetting",
                       static_cast<unsigned>(length), kMaxFrameLength);
        buffer_.clear();
        offset_ = 0;
        return 0;
      }
      if (buffer_.size() - offset_ < prefix + length) break;
      const std::string message = buffer_.substr(offset_ + prefix, length);
      // Advanced before the message is handled, so a frame is consumed once whatever becomes of
      // its content.
      offset_ += prefix + length;
      HandleMessage(message);
    }
    // Erasing moves the unread tail to the front, so it waits until more than 4096 bytes are
    // consumed: with offset 5000 in a buffer of 5100, the last 100 bytes move.
    if (offset_ > kCompactAfter) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
    return n;
  } catch (const std::exception& e) {
    CloudLogPrintf(LOG_ERROR, "Exception in notification watcher callback: %s", e.what());
    return 0;
  }
}

void NotificationWatcher::HandleMessage(const std::string& message) {
  if (message.size() < 2) {
    CloudLogPrintf(LOG_ERROR, "Message too short for encoding version");
    return;
  }
  // Low byte first: the bytes 01 00 are version 1.
  const unsigned version = static_cast<uint8_t>(message[0]) + 256u * static_cast<uint8_t>(message[1]);
  if (version != kMessageVersion) {
    CloudLogPrintf(LOG_ERROR, "Unsupported encoding version: %u", version);
    return;
  }
  const unsigned length = static_cast<unsigned>(message.size());
  try {
    std::vector<FileSyncEvent> events = DecryptEvents(key_, message.substr(2), channelHash_);
    CloudLogPrintf(LOG_DEV, "Successfully decrypted changes (%u bytes)", length);
    // Only an authentic message reaches here, so a forged one cannot
    // block the real message whose nonce it copies.
    if (!FirstSighting(message.substr(message.size() - kNonceLength))) {
      CloudLogPrintf(LOG_WARNING, "Dropping a replayed notification message (%u bytes)", length);
      return;
    }
    for (const FileSyncEvent& e : events) sink_(e, root_);
  } catch (const std::exception& e) {
    CloudLogPrintf(LOG_ERROR, "Failed to decrypt changes (%u bytes): '%s'", length, e.what());
  }
}

// Keeps seen_ and seenOrder_ in step: a nonce enters both or neither, and leaves both together. A
// repeated nonce keeps its first time, so replays do not prolong its stay.
bool NotificationWatcher::FirstSighting(const std::string& nonce) {
  const int64_t now = WallClockMicros();
  // Older messages fail the event age check, so their nonces can go.
  while (!seenOrder_.empty() && seenOrder_.front().first < now - kMaxEventAgeMicros) {
    seen_.erase(seenOrder_.front().second);
    seenOrder_.pop_front();
  }
  if (!seen_.insert(nonce).second) return false;
  seenOrder_.emplace_back(now, nonce);
  return true;
}
