// tavomgr detectfeatures on a RADOS gateway started for the run, with the
// largest part size to try at 200 MiB: the multipart trials stream real
// bodies of zeros, which must never be held in memory. Prints the time and
// the program's peak resident size against 100 MB (goal: under 1).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/BenchSupport.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "tests/support/S3Servers.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {
// Runs tavomgr with args in the store; the exit status and peak RSS in KiB.
int Run(const std::string& store, const std::string& log, std::vector<std::string> args, long* peakKb) {
  const std::string program = std::string(TAVO_BINARY_DIR) + "/tavomgr";
  args.insert(args.begin(), program);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TAVO_CREDENTIALS", store.c_str(), 1);
    if (!freopen(log.c_str(), "w", stdout)) _exit(126);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage {};
  wait4(pid, &status, 0, &usage);
  *peakKb = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

int main() {
  auto gateway = bench::StartGateway("bench_DetectFeatures");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ProtocolClient client(rgw.ClientConfig());
  if (auto made = client.CreateBucket("bench-detect"); !made.ok()) {
    std::fprintf(stderr, "CreateBucket: %s\n", made.error().Describe().c_str());
    return 1;
  }
  test::TempDir dir;
  const std::string credFile = dir / "bench.s3c", store = dir / "store", log = dir / "out";
  test::WriteFileText(credFile, std::string("aws_access_key_id=") + test::kTestAccessKey + "\naws_secret_access_key=" +
                                    test::kTestSecretKey + "\nendpoint=" + rgw.endpoint() + "\nregion=us-east-1\n");
  chmod(credFile.c_str(), 0600);
  long peakKb = 0;
  if (Run(store, log, {"import", credFile}, &peakKb) != 0) {
    std::fprintf(stderr, "import failed:\n%s", test::ReadFileText(log).c_str());
    return 1;
  }
  const auto start = Clock::now();
  const int status = Run(store, log, {"detectfeatures", "--maxchunksize", "200", "s3://bench-detect", "bench.s3c"},
                         &peakKb);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string out = test::ReadFileText(log);
  if (status != 0) {
    std::fprintf(stderr, "detectfeatures failed (status %d):\n%s", status, out.c_str());
    return 1;
  }
  const size_t limits = out.find("Multipart upload chunk size limits: ");
  std::printf("tavomgr detectfeatures --maxchunksize 200 on the gateway\n");
  std::printf("  %s\n", limits == std::string::npos ? "(no chunk size line)" : out.substr(limits, out.find('\n', limits) - limits).c_str());
  std::printf("  %8.2f s   peak RSS %6.1f MB\n", seconds, peakKb / 1024.0);
  std::printf("  peak RSS against 100 MB: %.2f (goal < 1)\n", peakKb / 1024.0 / 100.0);
  return 0;
}
