// How soon one program sees another's change: A, under preload with
// senders, writes 200 files one at a time into a folder of a RADOS
// gateway started for the run; B, under preload with a store of its own
// watching that folder (listing expiry 600 s, so only a notification can
// show it), polls listdir and stat. Latency is from A's close of a file to
// B's first stat that finds it; p50, p99, and p99's ratio to the goal of
// 1 s.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/SmallFilesTree.h"
#include "tests/support/NotifyRelay.h"

using namespace tavo;
using namespace tavo::bench;

namespace {

constexpr int kChanges = 200;

// Each line: a name and the wall-clock second it was first seen (B) or
// closed (A).
constexpr char kWatcher[] = R"(import os, sys, time
folder, out = sys.argv[1], sys.argv[2]
os.listdir(folder)
time.sleep(1.5)
open(out + ".ready", "w").close()
seen = set()
with open(out, "w") as f:
    while not os.path.exists(out + ".stop"):
        for name in os.listdir(folder):
            if name in seen:
                continue
            try:
                os.stat(folder + "/" + name)
            except OSError:
                continue
            seen.add(name)
            f.write("%s %.6f\n" % (name, time.time()))
            f.flush()
        time.sleep(0.005)
)";
constexpr char kWriter[] = R"(import sys, time
folder, out, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(out, "w") as f:
    for i in range(count):
        name = "f%03d" % i
        with open(folder + "/" + name, "w") as g:
            g.write("x")
        f.write("%s %.6f\n" % (name, time.time()))
        time.sleep(0.25)
)";

std::map<std::string, double> ReadTimes(const std::string& path) {
  std::map<std::string, double> times;
  std::ifstream in(path);
  std::string name;
  double t;
  while (in >> name >> t) times.emplace(name, t);
  return times;
}

}  // namespace

int main() {
  auto gateway = bench::StartGateway("bench_NotifyLatency");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ProtocolClient client(rgw.ClientConfig());
  test::NotifyRelay relay;
  if (!relay.Started()) {
    std::fprintf(stderr, "bench_NotifyLatency: the relay did not start\n");
    return 1;
  }
  test::TempDir work;
  test::CredentialStoreFixture store;
  Run run(client, store, rgw.endpoint(), "");
  const std::string bucket = run.Bucket("posix = true\n");
  if (bucket.empty()) return 1;
  s3::PutObjectRequest seed;  // the folder exists before B lists it
  seed.bucket = bucket;
  seed.key = "dir/seed";
  seed.body = std::make_shared<http::StringBody>("x");
  if (!client.PutObject(seed).ok()) return 1;
  const std::string folder = "s3://" + bucket + "/dir";
  test::WriteFileText(work / "a.json", "{\"senders\": [\"s3://" + bucket + "\", \"" + folder + "\"]}");
  test::WriteFileText(work / "b.json", "{\"watchers\": [\"" + folder + "\", \"s3://" + bucket + "\"]}");
  test::WriteFileText(work / "watch.py", kWatcher);
  test::WriteFileText(work / "write.py", kWriter);
  auto options = [&](const std::string& config) {
    return "+notification_enable notification_url=" + relay.Url() + " notification_config=" + (work / config) +
           " clouddirtimeout=600";
  };

  std::printf("%d files written one at a time while another program watches...\n", kChanges);
  bool watched = false;
  std::thread watcher([&] {
    watched = run.UnderPreload("python3 " + (work / "watch.py") + " " + folder + " " + (work / "seen"), options("b.json"));
  });
  for (int i = 0; i < 600 && !std::ifstream(work / "seen.ready"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool wrote = run.UnderPreload(
      "python3 " + (work / "write.py") + " " + folder + " " + (work / "closed") + " " + std::to_string(kChanges),
      options("a.json"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  test::WriteFileText(work / "seen.stop", "");
  watcher.join();
  if (!wrote) return bench::LegFailed("bench_NotifyLatency", "writer");
  if (!watched) return bench::LegFailed("bench_NotifyLatency", "watcher");

  const auto closed = ReadTimes(work / "closed"), seen = ReadTimes(work / "seen");
  std::vector<double> latencies;
  for (const auto& [name, t] : closed) {
    auto it = seen.find(name);
    if (it != seen.end()) latencies.push_back(std::max(0.0, it->second - t));
  }
  if (latencies.size() != closed.size() || closed.size() != static_cast<size_t>(kChanges)) {
    std::fprintf(stderr, "bench_NotifyLatency: B saw %zu of %zu files\n", latencies.size(), closed.size());
    return bench::LegFailed("bench_NotifyLatency", "watcher");
  }
  std::sort(latencies.begin(), latencies.end());
  const double p50 = latencies[latencies.size() / 2];
  const double p99 = latencies[(latencies.size() * 99) / 100 - 1];
  std::printf("%-56s %9.3f s\n", "p50, A's close to B's first stat finding it", p50);
  std::printf("%-56s %9.3f s\n", "p99, A's close to B's first stat finding it", p99);
  std::printf("%-56s %9.3f  (goal: at most 1)\n", "ratio p99 / 1 s", p99 / 1.0);
  return 0;
}
