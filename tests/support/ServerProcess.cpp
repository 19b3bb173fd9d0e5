#include "tests/support/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "cloud/http/HttpTransport.h"
#include "tests/support/TestEnv.h"

extern char** environ;

namespace tavo::test {

namespace {

// Servers are spawned by one thread that lives as long as the test
// process, each under "setpriv --pdeathsig TERM": the kernel ends a
// server when the thread that started it ends, so a test program that
// crashes, is killed at its time limit or never stops a server takes its
// servers with it. (A test's own thread that started one could end first.)
class Spawner {
 public:
  static Spawner& Instance() {
    static Spawner* spawner = new Spawner;  // never destroyed: its thread ends with the process
    return *spawner;
  }

  // Runs job on the spawner's thread and gives back its result.
  pid_t Run(std::function<pid_t()> job) {
    std::packaged_task<pid_t()> task(std::move(job));
    std::future<pid_t> result = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        std::packaged_task<pid_t()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<pid_t()>> tasks_;
};

bool HasSetpriv() {
  static const bool has = access("/usr/bin/setpriv", X_OK) == 0;
  return has;
}

// Whether program names something that can run, looked up on PATH as
// posix_spawnp would: behind setpriv a missing program would only show
// once setpriv failed to run it.
bool Runnable(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char* path = getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    if (access(((folder.empty() ? "." : folder) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool ServerProcess::Start(const std::vector<std::string>& argv, const std::string& logFile) {
  Stop();
  if (argv.empty() || !Runnable(argv[0])) return false;
  std::vector<std::string> command;
  if (HasSetpriv()) command = {"/usr/bin/setpriv", "--pdeathsig", "TERM", "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  pid_t pid = Spawner::Instance().Run([&command, &logFile]() -> pid_t {
    std::vector<char*> args;
    for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t spawned = -1;
    int rc = posix_spawnp(&spawned, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? spawned : -1;
  });
  if (pid < 0) return false;
  pid_ = pid;
  return true;
}

bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ServerProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  int status;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

namespace {
sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Tests run side by side, and a server binds its port only after it has
// started (seconds, for some), so a port that is free now may be handed to
// two tests. Each port handed out is reserved by an flock on a file named
// after it, held until this process exits: other test processes skip it.
bool ReservePort(int port) {
  static const std::string dir = [] {
    const char* tmp = getenv("TMPDIR");
    std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavo-test-ports";
    mkdir(d.c_str(), 01777);
    return d;
  }();
  int fd = open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no place for reservations: the bind check alone decides
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;  // fd stays open: the lock lasts as long as this process
}
}  // namespace

// Ports come from 20000-32767: below the kernel's ephemeral range, so an
// outgoing connection of another test cannot take the port between this
// check and the server's bind, and clear of Ceph's daemon ports (6800-7300).
int FreePort() {
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int tries = 0; tries < 200; ++tries) {
    int port = pick(rng);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(port);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free && ReservePort(port)) return port;
  }
  return -1;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(port);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool WaitForHttp(const std::string& url, std::chrono::milliseconds timeout) {
  http::TransportConfig cfg;
  cfg.maxConnections = 1;
  cfg.connectTimeoutMs = 500;
  cfg.requestTimeoutMs = 2000;
  auto transport = http::CreateCurlTransport(cfg);
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    http::HttpRequest req;
    req.url = url;
    if (transport->Perform(req).error == http::TransportError::None) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

http::HttpResponse ControlRequest(const std::string& url, http::Method method, const std::string& body) {
  static auto transport = [] {
    http::TransportConfig cfg;
    cfg.maxConnections = 4;
    cfg.requestTimeoutMs = 10000;
    return http::CreateCurlTransport(cfg);
  }();
  http::HttpRequest req;
  req.method = method;
  req.url = url;
  if (method == http::Method::Post || method == http::Method::Put)
    req.body = std::make_shared<http::StringBody>(body);
  return transport->Perform(req);
}

std::string SupportScript(const std::string& name) { return SourceDir() + "/tests/support/" + name; }

bool MakeTestCertificate(const std::string& certificate, const std::string& key, const std::string& log) {
  int status = -1;
  (void)RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                   "subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + certificate + "' >>'" + log + "' 2>&1",
                   &status);
  return status == 0;
}

}  // namespace tavo::test
