// Programs under preload on gs:// and az://, against the loopback GCS
// server and azurite started for the run, both clouds in one run, each
// beside the protocol client or curl on the same server:
//   - `ls -l` of a folder of 10,000 objects whose names start with 60
//     different characters: cold (a new process over a new metadata store,
//     best of three) against one paged LIST of the folder through the
//     protocol client (goal: ratio at least 0.6), and warm (a second
//     process over the store the first one filled; goal under 0.1 s);
//   - GNU tar x of 2,000 files of 4 KiB in 20 folders into a plain bucket
//     until all 2,000 list, beside 64 threads inserting the same files
//     into another bucket until they list (goal: at most 2 x). Each of the
//     legs runs on a server started for it alone: azurite's inserts
//     slow down with what it already holds (after the 10,000 objects of
//     the listing its 2,000 inserts took 7 to 17 s, on a fresh one under
//     3 s), so a leg that followed the listing, or the other leg, would be
//     measured on a slower server than the leg it is set beside. On
//     Azure, where the file system writes a small file as a Put Block and
//     a Put Block List, a third leg sends the files in that form from 64
//     threads: the floor of any writer that sends what the file system
//     sends (no goal);
//   - cat of a 1 GiB object with TAVO_CLR_PREFETCH=1 against 32 curl
//     processes fetching its 8 MiB ranges (goal: at least 0.90), best of
//     four rounds in which the legs alternate, with the cat's peak RSS
//     (goal: at most 100 MB). The default reader's figures
//     follow; its goal waits for the read-ahead readers, as on S3.
// Both servers are single processes of Python or Node, so they bound the
// absolute rates; the ratios are the figures that matter.
//   bench_GsAzPrograms [gs|az|both (default both)] [MiB of the cat (default 1024)]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/GsAzClouds.h"

using namespace tavo;
using namespace tavo::bench;

namespace {

constexpr const char* kProgram = "bench_GsAzPrograms";
constexpr int kObjects = 10000;
constexpr int kListRounds = 5;
constexpr int kCurlProcesses = 32;
constexpr int kCatRounds = 4;

bool LongListing(Cloud& cloud) {
  const std::string bucket = cloud.NewBucket();
  if (bucket.empty()) return Failed(kProgram, cloud, "bucket");
  const std::string firsts = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwx";  // 60
  std::printf("%s: putting %d objects...\n", cloud.Name(), kObjects);
  std::fflush(stdout);
  if (!OnThreads(32, kObjects, [&](int i) {
        return cloud.Put(bucket, "spread/" + std::string(1, firsts[i % firsts.size()]) + std::to_string(i), "");
      }))
    return Failed(kProgram, cloud, "put");

  double paged = 1e9;
  size_t pages = 0;
  for (int round = 0; round < kListRounds; ++round) {
    std::vector<std::string> names;
    const double start = Now();
    if (!cloud.List(bucket, "spread/", "/", &names, &pages) || names.size() != static_cast<size_t>(kObjects))
      return Failed(kProgram, cloud, "paged LIST");
    paged = std::min(paged, Now() - start);
  }
  // The folder as a program names it, without the trailing "/".
  const std::string command = "ls -l " + cloud.Root(bucket) + "/spread > /dev/null";
  double cold = 1e9, warm = 1e9;
  for (int round = 0; round < 3; ++round) {
    const std::string folder = NewStoreFolder();
    if (folder.empty()) return false;
    const double first = Timed(cloud, command, folder);
    const double second = Timed(cloud, command, folder);
    (void)std::system(("rm -rf --one-file-system '" + folder + "'").c_str());
    if (first < 0 || second < 0) return Failed(kProgram, cloud, "ls -l");
    cold = std::min(cold, first);
    warm = std::min(warm, second);
  }
  std::printf("%s: ls -l of %d objects (%s/spread)\n", cloud.Name(), kObjects, cloud.Root(bucket).c_str());
  std::printf("  one paged LIST      %8.3f s   %zu pages\n", paged, pages);
  std::printf("  cold (new store)    %8.3f s   ratio %.2f (goal >= 0.6)\n", cold, paged / cold);
  std::printf("  warm (second run)   %8.3f s   (goal < 0.1 s)\n", warm);
  std::fflush(stdout);
  return true;
}

// A cat of the object under preload: its seconds (-1 on failure) and peak
// resident memory in MB, as /usr/bin/time measures the program.
struct CatRun {
  double seconds = -1;
  double peakMb = -1;
};

CatRun Cat(Cloud& cloud, const std::string& uri, const std::string& environment, const std::string& work) {
  const std::string peak = work + "/peak";
  CatRun run;
  run.seconds = Timed(cloud, "/usr/bin/time -f %M -o '" + peak + "' cat " + uri + " > /dev/null", "", environment);
  run.peakMb = std::atof(test::ReadFileText(peak).c_str()) / 1024.0;
  return run;
}

bool LargeRead(Cloud& cloud, uint64_t size, const std::string& work) {
  const std::string bucket = cloud.NewBucket();
  if (bucket.empty()) return Failed(kProgram, cloud, "bucket");
  std::printf("%s: putting an object of %llu MiB...\n", cloud.Name(), static_cast<unsigned long long>(size / kMiB));
  std::fflush(stdout);
  if (!cloud.PutLarge(bucket, "big", size)) return Failed(kProgram, cloud, "upload");

  auto curl = [&] {
    const double start = Now();
    const bool ok = OnThreads(kCurlProcesses, static_cast<int>(size / kRange), [&](int i) {
      int status = 0;
      const uint64_t first = static_cast<uint64_t>(i) * kRange;
      // The status says it all.
      (void)test::RunCommand(cloud.CurlRange(bucket, "big", first, first + kRange - 1), &status);
      return status == 0;
    });
    return ok ? Now() - start : -1;
  };
  // Alternating rounds, best of each: other work on the machine comes and
  // goes, and a leg's runs swing by a fifth with it.
  const std::string uri = cloud.Root(bucket) + "/big";
  double curlSeconds = 1e9;
  CatRun prefetch{1e9, 0}, standard{1e9, 0};
  for (int round = 0; round < kCatRounds; ++round) {
    const double c = curl();
    const CatRun p = Cat(cloud, uri, "TAVO_CLR_PREFETCH=1", work);
    const CatRun d = Cat(cloud, uri, "", work);
    if (c < 0) return Failed(kProgram, cloud, "curl");
    if (p.seconds < 0 || d.seconds < 0) {
      // Once more with the log on, to say why.
      const std::string log = work + "/cat.log";
      (void)Cat(cloud, uri, std::string(p.seconds < 0 ? "TAVO_CLR_PREFETCH=1 " : "") + "TAVO_LOG='debug," + log + "'",
                work);
      (void)std::system(("grep -i -E 'error|fail|warn' '" + log + "' | tail -20 >&2").c_str());
      return Failed(kProgram, cloud, p.seconds < 0 ? "cat (TAVO_CLR_PREFETCH=1)" : "cat (default reader)");
    }
    curlSeconds = std::min(curlSeconds, c);
    if (p.seconds < prefetch.seconds) prefetch = p;
    if (d.seconds < standard.seconds) standard = d;
  }
  auto rate = [&](double seconds) { return size / 1e6 / seconds; };
  std::printf("%s: cat of %llu MiB (%s)\n", cloud.Name(), static_cast<unsigned long long>(size / kMiB), uri.c_str());
  std::printf("  %-38s %8.1f MB/s\n", "32 curl processes of 8 MiB ranges", rate(curlSeconds));
  std::printf("  %-38s %8.1f MB/s   ratio %.2f (goal >= 0.90)   peak RSS %6.1f MB (goal <= 100)\n",
              "cat, TAVO_CLR_PREFETCH=1", rate(prefetch.seconds), curlSeconds / prefetch.seconds, prefetch.peakMb);
  std::printf("  %-38s %8.1f MB/s   ratio %.2f (no goal yet)      peak RSS %6.1f MB\n", "cat, default reader",
              rate(standard.seconds), curlSeconds / standard.seconds, standard.peakMb);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "both";
  const uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) * kMiB;
  if (size < kRange || (which != "gs" && which != "az" && which != "both")) {
    std::fprintf(stderr, "usage: %s [gs|az|both] [MiB of the cat, at least 8]\n", kProgram);
    return 2;
  }
  test::TempDir work;
  const std::string tar = MakeSmallFilesTar(work.path());
  if (tar.empty()) return 1;

  std::vector<std::unique_ptr<Cloud>> clouds = StartClouds(kProgram, which);
  if (clouds.empty()) return 1;
  // A failed leg ends its cloud's run, not the other cloud's.
  int status = 0;
  for (auto& cloud : clouds) {
    if (!LongListing(*cloud)) {
      status = 1;
      continue;
    }
    // Started here, not with the listing's server, so that neither holds
    // what the listing put.
    std::unique_ptr<Cloud> untarCloud = StartCloud(kProgram, cloud->Name());
    std::unique_ptr<Cloud> insertCloud = StartCloud(kProgram, cloud->Name());
    std::unique_ptr<Cloud> formCloud = cloud->SmallFileForm() ? StartCloud(kProgram, cloud->Name()) : nullptr;
    const bool smallFiles = untarCloud && insertCloud && (formCloud || !cloud->SmallFileForm()) &&
                            SmallFiles(kProgram, *untarCloud, *insertCloud, tar, false, formCloud.get());
    untarCloud.reset();
    insertCloud.reset();
    formCloud.reset();
    if (!smallFiles || !LargeRead(*cloud, size - size % kRange, work.path())) status = 1;
  }
  return status;
}
