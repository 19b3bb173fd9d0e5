// NotificationWatcher: one long-poll subscription to the change-
// notification relay for one watched cloud location. Its transfer handle
// runs on the monitor's multi handle; the bytes it receives are cut into
// frames, heartbeats skipped, each message decrypted (a replayed one is
// dropped) and every event handed to the change applier with the watch
// root (bucket part + "/" + path part: "s3://b//dir"). A gateway time-out
// teaches the process how long the relay lets a request idle, and from
// then on every request asks for heartbeats at three quarters of that.
//
// One thread at a time: the monitor calls every operation on its thread,
// or under its mutex. Not movable: libcurl holds a pointer to the watcher.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "metadata/FileSyncEvent.h"

class SyncInfoCache;

class NotificationWatcher {
 public:
  // Receives each event with the watch root; an exception drops the rest
  // of its message.
  using EventSink = std::function<void(const FileSyncEvent& event, const std::string& root)>;

  // uri: the canonical notification URI. cache null: the process's.
  // Throws std::runtime_error when the location or its sync info is unusable.
  explicit NotificationWatcher(const std::string& uri, SyncInfoCache* cache = nullptr, EventSink sink = nullptr);
  ~NotificationWatcher();
  NotificationWatcher(const NotificationWatcher&) = delete;
  NotificationWatcher& operator=(const NotificationWatcher&) = delete;

  // A fresh request (new token and identifier) on the transfer handle.
  void Prepare();
  // The ended request's HTTP status (0 when none); now is the end's time.
  void OnTransferDone(long status, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // The received bytes: n to go on, 0 to end the transfer.
  size_t Receive(const char* data, size_t n);

  [[nodiscard]] CURL* Handle() const { return handle_; }
  [[nodiscard]] bool InMulti() const { return inMulti_; }
  void SetInMulti(bool in) { inMulti_ = in; }
  [[nodiscard]] const std::string& Url() const { return url_; }
  [[nodiscard]] const std::string& WatchRoot() const { return root_; }
  [[nodiscard]] size_t ConsumedOffset() const { return offset_; }

  // The process-wide heartbeat interval in seconds; 0: not learned.
  [[nodiscard]] static int HeartbeatInterval();
  static void SetHeartbeatInterval(int seconds);

  static constexpr size_t kMaxBuffered = 262144;
  static constexpr size_t kCompactAfter = 4096;

 private:
  static size_t OnData(char* data, size_t size, size_t count, void* self);
  void HandleMessage(const std::string& message);
  // False when the message's nonce was seen within the event age limit.
  bool FirstSighting(const std::string& nonce);

  std::string urlPrefix_;
  std::string bucketPart_;
  std::string pathPart_;
  std::string root_;
  std::string channelHash_;
  std::string key_;  // derived from the bucket's seed
  CURL* handle_ = nullptr;
  bool inMulti_ = false;
  std::string url_;
  std::string buffer_;
  size_t offset_ = 0;
  std::chrono::steady_clock::time_point requestStart_{};
  EventSink sink_;
  // Nonces of the messages applied in the last two minutes, oldest first.
  std::deque<std::pair<int64_t, std::string>> seenOrder_;
  std::unordered_set<std::string> seen_;
};
