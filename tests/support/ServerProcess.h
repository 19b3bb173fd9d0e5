// Test servers as child processes: started with posix_spawn (output to a
// log file), stopped by their own pid (TERM, then KILL after a grace time),
// always, also when a test fails, and ended by the kernel when the test
// process ends without stopping them. Plus a free loopback port and a wait for
// an HTTP endpoint to answer. Used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloud/http/HttpTypes.h"

namespace tavo::test {

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // argv[0] is looked up on PATH. False when the program cannot be started.
  bool Start(const std::vector<std::string>& argv, const std::string& logFile);
  // TERM, wait up to grace, then KILL; reaps the child. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Polls until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// Polls url (any HTTP status counts as up) until it answers or timeout passes.
bool WaitForHttp(const std::string& url, std::chrono::milliseconds timeout);

// One request to a test server's control endpoint (10 s limit), through a
// small transport of its own; a body goes with POST and PUT.
http::HttpResponse ControlRequest(const std::string& url, http::Method method, const std::string& body = "");
// Path of a script in tests/support/.
std::string SupportScript(const std::string& name);
// A fresh self-signed certificate for 127.0.0.1, valid a day, and its RSA
// key, made by openssl with its output added to log; false when it failed.
bool MakeTestCertificate(const std::string& certificate, const std::string& key, const std::string& log);

}  // namespace tavo::test
