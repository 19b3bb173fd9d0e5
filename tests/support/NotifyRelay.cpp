#include "tests/support/NotifyRelay.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "notify/NotificationUri.h"
#include "notify/SyncInfo.h"
#include "notify/WireFormat.h"

namespace tavo::test {

NotifyRelay::NotifyRelay(int answerStatus, const std::vector<std::string>& relayArgs, int port) {
  port_ = port ? port : FreePort();
  std::vector<std::string> argv{"python3"};
  if (answerStatus == 0) {
    argv.push_back(SourceDir() + "/tools/notify-relay/notify_relay.py");
    argv.insert(argv.end(), {"--port", std::to_string(port_), "--record", dir_ / "messages.jsonl"});
    argv.insert(argv.end(), relayArgs.begin(), relayArgs.end());
  } else {
    argv.insert(argv.end(), {SupportScript("status_server.py"), std::to_string(port_), std::to_string(answerStatus)});
  }
  // A failed launch, or a port not ready within ten seconds, shows in Started().
  started_ = process_.Start(argv, dir_ / "relay.log") && WaitForPort(port_, std::chrono::seconds(10));
}

int NotifyRelay::RequestCount() const {
  http::HttpResponse r = ControlRequest(Url() + "/__count__", http::Method::Get);
  // -1 keeps a failed query distinct from a count of zero.
  return r.status == 200 ? std::stoi(r.body) : -1;
}

std::vector<NotifyRelay::Message> NotifyRelay::Messages() const {
  std::vector<Message> out;
  std::istringstream lines(ReadFileText(dir_ / "messages.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a blank or half-written line parses to a discarded value, which the
    // is_object check skips.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    out.push_back({j["channel"].get<std::string>(), j["db"].get<std::string>(),
                   HexDecode(j["body"].get<std::string>())});
  }
  return out;
}

std::vector<FileSyncEvent> DecodeMessage(const std::string& bucketPart, const std::string& seed,
                                         const NotifyRelay::Message& message) {
  // Decryption starts after the body's first two bytes, so a 50-byte body passes on 48; substr
  // throws std::out_of_range below two.
  return DecryptEvents(DeriveEncryptionKey(bucketPart, seed), message.body.substr(2), message.channel);
}

}  // namespace tavo::test
