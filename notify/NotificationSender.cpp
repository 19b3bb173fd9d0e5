// The sender's initialisation and its PUT requests.
#include "notify/NotificationSender.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "cloud/http/CurlTransfer.h"
#include "common/CloudLog.h"
#include "common/GlobalOptions.h"
#include "notify/NotificationInfo.h"
#include "notify/NotificationRandom.h"
#include "notify/NotificationUri.h"
#include "notify/SyncInfo.h"

namespace {
constexpr long kPutTimeoutSeconds = 10;

// PutOnce's answers below 0: a transport failure worth another attempt,
// and a refusal that another attempt cannot change.
constexpr long kTransportFailure = -1;
constexpr long kRefused = -2;

bool Retryable(long status) { return status == kTransportFailure || status >= 500; }
}  // namespace

NotificationSender::NotificationSender(const std::string& canonicalUri, SyncInfoCache* cache)
    : urlPrefix_(GetNotificationUrl() + "/notify/"), cache_(cache) {
  auto [bucket, path] = SplitBucketUri(canonicalUri);
  if (bucket.empty()) throw std::runtime_error("Incorrect path supplied: " + canonicalUri);
  bucketPart_ = std::move(bucket);
  pathPart_ = std::move(path);
}

NotificationSender::~NotificationSender() {
  if (easy_) curl_easy_cleanup(easy_);
  if (headers_) curl_slist_free_all(headers_);
}

std::string NotificationSender::UrlPrefix() const { return urlPrefix_; }

bool NotificationSender::Push(const FileSyncEvent& event) {
  std::lock_guard<std::mutex> hold(queueMutex_);
  queue_.push_back(event);
  CloudLogPrintf(LOG_DEV, "[NotificationSender] Notification pushed: url='%s' type=0x%02x (%s) arg1='%s' match_id=%lld",
                 urlPrefix_.c_str(), event.event_, EventTypeName(event.event_).c_str(), event.arg1_.c_str(),
                 static_cast<long long>(event.match_id));
  return true;
}

void NotificationSender::Init() {
  initialised_ = true;
  const std::string label = Label();
  try {
    auto [hash, seed] = GetHashSeed(cache_ ? *cache_ : SyncInfoCacheInst(), bucketPart_, pathPart_);
    if (hash.empty() || seed.empty()) throw std::runtime_error("Failed to get bucket hash or seed");
    channelHash_ = hash;
    keySeed_ = seed;
    urlPrefix_ += channelHash_ + "/" + std::to_string(NotificationInfo()) + "/";
    easy_ = tavo::http::NewEasyHandle();
    if (!easy_) throw std::runtime_error("Failed to initialize curl easy handle");
    tavo::http::OpenSocketsPrivately(easy_);
    // A chunked PUT would otherwise wait for "100 Continue" before its body.
    headers_ = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, kPutTimeoutSeconds);
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, OnResponseData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, OnReadBody);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    ready_ = true;
  } catch (const std::exception& e) {
    CloudLogPrintf(LOG_WARNING, "[%s] Exception in sender init: %s", label.c_str(), e.what());
    if (easy_) curl_easy_cleanup(easy_);
    easy_ = nullptr;
    CloudLogPrintf(LOG_WARNING, "[%s] Failed to initialize NotificationSender: %s", label.c_str(), e.what());
  }
}

bool NotificationSender::SendQueued(CURLM* multi, bool last) {
  if (!initialised_) Init();
  bool took = false;
  bool reachable = true;
  for (;;) {
    FileSyncEvent event;
    {
      std::lock_guard<std::mutex> hold(queueMutex_);
      if (queue_.empty()) return took;
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    took = true;
    if (!last) {
      (void)SendEvent(event, multi, kAttempts);
    } else if (!reachable) {
      LogFailure(event, "relay unreachable at exit");
    } else {
      reachable = SendEvent(event, multi, 1);
    }
  }
}

void NotificationSender::LogFailure(const FileSyncEvent& event, const std::string& error) {
  CloudLogPrintf(LOG_WARNING, "[%s] Failed to send notification: %s (type=0x%02x %s arg1='%s')", Label().c_str(),
                 error.c_str(), event.event_, EventTypeName(event.event_).c_str(), event.arg1_.c_str());
}

bool NotificationSender::SendEvent(const FileSyncEvent& event, CURLM* multi, int attempts) {
  const std::string label = Label();
  const std::string typeName = EventTypeName(event.event_);
  const char* name = typeName.c_str();
  if (!ready_) {
    CloudLogPrintf(LOG_WARNING, "[%s] Cannot process events: initialization failed", label.c_str());
    return true;
  }
  if (!multi || !easy_) {
    CloudLogPrintf(LOG_WARNING, "[%s] Cannot process events: curl handles not valid", label.c_str());
    return true;
  }
  std::string message;
  try {
    message = EncryptEvents(nonces_, DeriveEncryptionKey(bucketPart_, keySeed_), {event}, channelHash_);
  } catch (const std::exception& e) {
    CloudLogPrintf(LOG_WARNING, "[%s] Exception in _sendEvent: %s", label.c_str(), e.what());
    return true;
  }
  if (message.empty()) {
    CloudLogPrintf(LOG_WARNING, "[%s] Failed to encrypt events", label.c_str());
    return true;
  }
  std::string error;
  long backoffMs = kFirstBackoffMs;
  long status = 0;
  for (int attempt = 1;; ++attempt) {
    status = PutOnce(message, multi, &error);
    if (status >= 200 && status < 300) {
      CloudLogPrintf(LOG_DEV, "[%s] Event sent successfully: type=0x%02x (%s) arg1='%s'", label.c_str(),
                     event.event_, name, event.arg1_.c_str());
      return true;
    }
    if (status >= 0) error = "HTTP " + std::to_string(status);
    if (attempt >= attempts || !Retryable(status)) break;
    usleep(static_cast<useconds_t>(backoffMs * 1000));
    backoffMs *= 2;
  }
  LogFailure(event, error);
  return status != kTransportFailure;
}

long NotificationSender::PutOnce(const std::string& message, CURLM* multi, std::string* error) {
  const std::string label = Label();
  const std::string token = RandomHex(8);
  const std::string url = urlPrefix_ + NotificationId(channelHash_, token) + "/" + token;
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  CloudLogPrintf(LOG_DEV, "[%s] Sending event to url: '%s'", label.c_str(), url.c_str());
  body_ = &message;
  bodySent_ = 0;
  CURLMcode added = curl_multi_add_handle(multi, easy_);
  if (added != CURLM_OK) {
    CloudLogPrintf(LOG_WARNING, "[%s] Failed to add handle to multi session: %s", label.c_str(),
                   curl_multi_strerror(added));
    *error = curl_multi_strerror(added);
    body_ = nullptr;
    return kRefused;
  }
  int running = 0;
  for (;;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
    if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK) break;
  }
  CURLcode result = CURLE_OK;
  bool done = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      result = msg->data.result;
      done = true;
    }
  }
  curl_multi_remove_handle(multi, easy_);
  body_ = nullptr;
  if (!done) {
    *error = "transfer did not complete";
    return kTransportFailure;
  }
  if (result != CURLE_OK) {
    *error = curl_easy_strerror(result);
    return kTransportFailure;
  }
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t NotificationSender::OnReadBody(char* buffer, size_t size, size_t count, void* self) {
  auto* sender = static_cast<NotificationSender*>(self);
  if (!sender->body_) return 0;
  const size_t left = sender->body_->size() - sender->bodySent_;
  const size_t n = std::min(left, size * count);
  std::memcpy(buffer, sender->body_->data() + sender->bodySent_, n);
  sender->bodySent_ += n;
  return n;
}

size_t NotificationSender::OnResponseData(char* data, size_t size, size_t count, void*) {
  CloudLogPrintf(LOG_DEV, "[NotificationSender] Sender received: %.*s", static_cast<int>(size * count), data);
  return size * count;
}
