// NotificationSender: publishes the change events of one cloud folder to
// the notification relay, one HTTP PUT per event whose body is one
// encrypted message (WireFormat.h) on the folder's channel. The bucket
// queue pushes events and then asks the sender to send what is queued on
// the queue's libcurl multi handle, on the queue's worker thread; the first
// send initialises the sender there (channel hash, key seed, URL), since
// that may read or create the bucket's sync-info object.
//
// Only a 2xx reply counts as sent; a 5xx reply or a transport failure is
// retried three times with back-off, then the event is dropped with one
// "Failed to send notification" line. Push may be called from any thread;
// SendQueued from one thread at a time.
#pragma once

#include <curl/curl.h>

#include <deque>
#include <mutex>
#include <string>

#include "metadata/FileSyncEvent.h"
#include "notify/WireFormat.h"

class SyncInfoCache;

class NotificationSender {
 public:
  // Throws std::runtime_error "Incorrect path supplied: <uri>" for a URI
  // without a known scheme. cache: null for the process's.
  explicit NotificationSender(const std::string& canonicalUri, SyncInfoCache* cache = nullptr);
  ~NotificationSender();
  NotificationSender(const NotificationSender&) = delete;
  NotificationSender& operator=(const NotificationSender&) = delete;

  // Queues a copy; always true.
  bool Push(const FileSyncEvent& event);
  // Sends every queued event, including those pushed meanwhile; true when
  // at least one was taken. last: the process is ending, so each event
  // gets one attempt, and after a transport failure the rest are dropped
  // without another wait (each still logged).
  bool SendQueued(CURLM* multi, bool last = false);
  [[nodiscard]] std::string Label() const { return bucketPart_ + "/" + pathPart_; }
  // The URL prefix: "<url>/notify/", then "<hash>/<db id>/" once initialised.
  [[nodiscard]] std::string UrlPrefix() const;

  // Attempts per event and the first back-off.
  static constexpr int kAttempts = 4;
  static constexpr long kFirstBackoffMs = 100;

 private:
  void Init();
  // False after a transport failure.
  bool SendEvent(const FileSyncEvent& event, CURLM* multi, int attempts);
  void LogFailure(const FileSyncEvent& event, const std::string& error);
  // One PUT; the HTTP status, or below 0 with *error set.
  long PutOnce(const std::string& message, CURLM* multi, std::string* error);
  static size_t OnReadBody(char* buffer, size_t size, size_t count, void* self);
  static size_t OnResponseData(char* data, size_t size, size_t count, void* self);

  std::string urlPrefix_;  // written by Init only, before any request
  std::string bucketPart_;
  std::string pathPart_;
  std::string channelHash_;
  std::string keySeed_;
  SyncInfoCache* cache_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  // The body of the request in progress and how much of it libcurl has.
  const std::string* body_ = nullptr;
  size_t bodySent_ = 0;

  std::mutex queueMutex_;
  std::deque<FileSyncEvent> queue_;  // guarded by queueMutex_
  bool initialised_ = false;  // worker only
  bool ready_ = false;        // worker only
  NonceSequence nonces_;
};
