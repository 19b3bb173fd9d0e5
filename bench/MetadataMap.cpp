// The time of one cached stat answer: LookupRecord of an entry under a
// fresh, complete parent listing plus the listing record made from it,
// against the 10 us that a warm "ls -l" of 10,000 entries in under 0.1 s
// allows per entry. Prints the figure and its ratio to the goal; a figure
// to keep, not a test.
//   bench_MetadataMap [folder]   (default: a fresh folder under $TMPDIR or /tmp)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "metadata/CommonCacheMetadataMap.h"

namespace {

constexpr int kEntries = 10000;
constexpr int kRounds = 5;
constexpr double kGoalUs = 10.0;

double Seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string EntryPath(int i) { return "s3://bench/dir/entry-" + std::to_string(i); }

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_metadatamap.XXXXXX";
    if (!mkdtemp(templ.data())) return 1;
    dir = templ;
  }
  int status = DB_NOTSTARTED;
  SharePersist store(dir, &status);
  if (!store.Good()) {
    std::fprintf(stderr, "cannot open a store in %s\n", dir.c_str());
    return 1;
  }
  CommonCacheMetadataMap map(&store);
  const uint64_t tx = map.NextCacheTransId();
  {
    MapTransaction t(&store, tx, "bench fill", kOriginListing);
    for (int i = 0; i < kEntries; ++i) {
      auto rec = CloudList::MakeTransportRecord('F', EntryPath(i), "", "etag", 100 + i, 1700000000000);
      if (!map.JustAddFileEntry(t, *rec, nullptr, kSpCloudStat, 0, kOriginListing)) return 2;
      (void)map.LinkToParent(t, EntryPath(i), kFormAsGiven, false);
    }
    // The listing is complete and fresh for the whole run.
    SpDirRecord* parent = t.session.GetRecord(SpKey128Hash(kSpDirRecordClass, "s3://bench/dir/"));
    if (!parent) return 3;
    parent->detailLevel |= kSpDirComplete | kSpCloudStat;
    parent->SetExpiresIn(3600000);
  }
  double best = 1e9;
  uint64_t sizes = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double start = Seconds();
    for (int i = 0; i < kEntries; ++i) {
      MetadataRecordHandle h = map.LookupRecord(EntryPath(i), true, 1, false);
      if (!h.record) return 4;
      sizes += CommonCacheMetadataMap::MakeTransportRecordFromRecord(h.record)->size;
    }
    best = std::min(best, (Seconds() - start) * 1e6 / kEntries);
  }
  std::printf("LookupRecord + transport record (fresh, complete parent): %.2f us per entry, goal %.0f us, "
              "ratio %.2f (%llu)\n",
              best, kGoalUs, best / kGoalUs, static_cast<unsigned long long>(sizes % 10));
  if (argc <= 1) (void)!system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
