// tavomgr import of a credential file whose endpoint, a RADOS gateway
// started for the run, holds 200 buckets: the whole command with one
// worker against 100 workers, each in a fresh credential store. Prints
// both times, their ratio (goal: at most 0.25) and the program's peak
// resident size (goal: under 100 MB).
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
constexpr int kBuckets = 200;

// The defaults describe a run that never exited normally: status -1 can't be mistaken for an exit
// code, which is 0 to 255.
struct Timed {
  double seconds = 0;
  // In KiB, the unit Linux uses for ru_maxrss.
  long peakKb = 0;
  int status = -1;
  std::string out;
};

// Runs tavomgr import with the given worker count into a fresh store.
Timed Import(const std::string& dir, const std::string& credFile, int workers) {
  // Store and log are named after the worker count, so runs with different counts share neither; a
  // second run with the same count would find the first one's store.
  const std::string store = dir + "/store-" + std::to_string(workers);
  const std::string log = dir + "/out-" + std::to_string(workers);
  const std::string program = std::string(TAVO_BINARY_DIR) + "/tavomgr";
  const std::string count = std::to_string(workers);
  Timed t;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Set after the fork, so the bench's own environment stays as it was.
    setenv("TAVO_CREDENTIALS", store.c_str(), 1);
    // Stdout goes to the log for the check in main, while stderr still reaches the terminal. _exit
    // skips the stdio buffers copied from the parent, which would otherwise be flushed twice.
    if (!freopen(log.c_str(), "w", stdout)) _exit(126);
    execl(program.c_str(), program.c_str(), "import", "-t", count.c_str(), credFile.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  rusage usage {};
  // wait4 reports the usage of this one child; RUSAGE_CHILDREN would give the largest peak among
  // all children waited for so far, so one run's peak could hide the other's.
  wait4(pid, &status, 0, &usage);
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.peakKb = usage.ru_maxrss;
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  t.out = test::ReadFileText(log);
  return t;
}
}  // namespace

int main() {
  auto gateway = bench::StartGateway("bench_TavomgrImport");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ProtocolClient client(rgw.ClientConfig());
  for (int i = 0; i < kBuckets; ++i) {
    auto made = client.CreateBucket("bench-" + std::to_string(i));
    if (!made.ok()) {
      std::fprintf(stderr, "CreateBucket: %s\n", made.error().Describe().c_str());
      return 1;
    }
  }
  test::TempDir dir;
  const std::string credFile = dir / "bench.s3c";
  test::WriteFileText(credFile, std::string("aws_access_key_id=") + test::kTestAccessKey + "\naws_secret_access_key=" +
                                    test::kTestSecretKey + "\nendpoint=" + rgw.endpoint() + "\nregion=us-east-1\n");
  chmod(credFile.c_str(), 0600);

  // With 200 buckets this is "Paired 200/200": a run that pairs fewer fails the check below even
  // if it exits with 0, so its time is not printed.
  const std::string paired = "Paired " + std::to_string(kBuckets) + "/" + std::to_string(kBuckets);
  Timed one = Import(dir.path(), credFile, 1);
  Timed many = Import(dir.path(), credFile, 100);
  for (const Timed* t : {&one, &many}) {
    if (t->status != 0 || t->out.find(paired) == std::string::npos) {
      std::fprintf(stderr, "import failed (status %d):\n%s", t->status, t->out.c_str());
      return 1;
    }
  }
  std::printf("tavomgr import, %d buckets on the gateway\n", kBuckets);
  std::printf("  -t 1    %8.2f s   peak RSS %6.1f MB\n", one.seconds, one.peakKb / 1024.0);
  std::printf("  -t 100  %8.2f s   peak RSS %6.1f MB\n", many.seconds, many.peakKb / 1024.0);
  std::printf("  ratio -t 100 / -t 1: %.3f (goal <= 0.25)\n", many.seconds / one.seconds);
  // The larger of the two peaks counts: 51200 KiB is 50 MB and prints 0.50.
  std::printf("  peak RSS against 100 MB: %.2f (goal < 1)\n", std::max(one.peakKb, many.peakKb) / 1024.0 / 100.0);
  return 0;
}
