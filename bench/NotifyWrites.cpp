// What change notifications cost a writer: GNU tar under preload unpacks
// the small-files tree (2,000 files of 4 KiB in 20 folders) into a bucket
// of a RADOS gateway started for the run, until all files list, once with
// notifications off and once on (a relay on loopback, senders for the
// bucket root and every folder), one run each (goal: on / off at most
// 1.05), beside 64 threads putting the same files (the tar-x goal of at
// most 2 x still holds with notifications on).
#include <cstdio>
#include <string>

#include "bench/SmallFilesTree.h"
#include "tests/support/NotifyRelay.h"

using namespace tavo;
using namespace tavo::bench;

int main() {
  auto gateway = bench::StartGateway("bench_NotifyWrites");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ClientConfig config = rgw.ClientConfig();
  config.transport.maxConnections = kWays;
  s3::S3ProtocolClient client(config);

  test::TempDir work;
  const std::string tar = MakeSmallFilesTar(work.path());
  if (tar.empty()) return 1;
  test::NotifyRelay relay;
  if (!relay.Started()) {
    std::fprintf(stderr, "bench_NotifyWrites: the relay did not start\n");
    return 1;
  }

  test::CredentialStoreFixture store;
  Run run(client, store, rgw.endpoint(), tar);
  const std::string off = run.Bucket("posix = true\n"), on = run.Bucket("posix = true\n"), anchor = run.Bucket("");
  if (off.empty() || on.empty() || anchor.empty()) return 1;
  std::string senders = "\"s3://" + on + "\"";
  for (int folder = 0; folder < kFolders; ++folder)
    senders += ", \"s3://" + on + "/" + FileKey(folder * kPerFolder).substr(0, 9) + "\"";
  test::WriteFileText(work / "notify.json", "{\"senders\": [" + senders + "]}");
  const std::string notifying =
      "+notification_enable notification_url=" + relay.Url() + " notification_config=" + (work / "notify.json");

  const std::string data = test::Pattern(kFileSize, 7);
  s3::PutObjectRequest warmUp;  // the gateway's first write is slow
  warmUp.bucket = anchor;
  warmUp.key = "warm-up";
  warmUp.body = std::make_shared<http::StringBody>(data);
  if (!client.PutObject(warmUp).ok()) return 1;

  std::printf("tar x of %d files of 4 KiB, notifications off and on...\n", kFiles);
  const double untarOff = run.Untar(off);
  const double untarOn = run.Untar(on, notifying);
  const double puts = ParallelPutSeconds(client, anchor, data);
  if (untarOff < 0) return bench::LegFailed("bench_NotifyWrites", "notifications off");
  if (untarOn < 0) return bench::LegFailed("bench_NotifyWrites", "notifications on");
  if (puts < 0) return bench::LegFailed("bench_NotifyWrites", "parallel PUT");
  std::printf("%-56s %9.2f s\n", "tar x, notifications off, until all list", untarOff);
  std::printf("%-56s %9.2f s\n", "tar x, notifications on, until all list", untarOn);
  std::printf("%-56s %9zu\n", "messages the relay took", relay.Messages().size());
  std::printf("%-56s %9.2f s\n", "64 parallel PUTs of the same files until all list", puts);
  std::printf("%-56s %9.3f  (goal: at most 1.05)\n", "ratio notifications on / off", untarOn / untarOff);
  std::printf("%-56s %9.2f  (goal: at most 2)\n", "ratio tar x with notifications / parallel PUTs", untarOn / puts);
  return 0;
}
