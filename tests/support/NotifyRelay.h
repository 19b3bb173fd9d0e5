// NotifyRelay: the change-notification relay (tools/notify-relay) on a
// free loopback port for one test, recording every message it accepts,
// and the decoding of those messages with a bucket's key. Stopped when the
// object goes. Used from one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "metadata/FileSyncEvent.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {

class NotifyRelay {
 public:
  struct Message {
    std::string channel;  // 64 hex digits
    std::string db;       // the sender's database identifier, decimal
    std::string body;     // the message as sent
  };

  // answerStatus: 0 for the relay (with relayArgs added to its command
  // line); else a stand-in that answers every request with that status
  // (tests/support/status_server.py). port 0: a free one.
  explicit NotifyRelay(int answerStatus = 0, const std::vector<std::string>& relayArgs = {}, int port = 0);
  // The stand-in's count of answered requests.
  [[nodiscard]] int RequestCount() const;
  [[nodiscard]] bool Started() const { return started_; }
  [[nodiscard]] std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::vector<Message> Messages() const;
  void Stop() { process_.Stop(); }

 private:
  TempDir dir_;
  ServerProcess process_;
  int port_ = 0;
  bool started_ = false;
};

// The events of a message, decrypted with the bucket's key for its channel.
[[nodiscard]] std::vector<FileSyncEvent> DecodeMessage(const std::string& bucketPart, const std::string& seed,
                                                       const NotifyRelay::Message& message);

}  // namespace tavo::test
