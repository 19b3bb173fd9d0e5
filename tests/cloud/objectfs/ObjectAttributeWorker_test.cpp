// The attribute worker's runner driven by a clock that moves instead of
// sleeping, its settings and the object-metadata texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "cloud/objectfs/ObjectAttributeWorker.h"
#include "cloud/s3/fs/S3PosixMetadata.h"
#include "consolidation/ConsolidationClock.h"

namespace {

// Each wait moves time on by the wait; after `passes` waits it asks the
// runner to stop, as Shutdown does.
class SteppingClock final : public MaintenanceClock {
 public:
  SteppingClock(RemoteClientFS::AttributeCacheThreadStruct& worker, int passes) : worker_(worker), passes_(passes) {}
  int64_t NowMs() const override { return nowMs_; }
  int64_t NowSeconds() const override { return nowMs_ / 1000; }
  void WaitFor(std::unique_lock<std::mutex>&, std::condition_variable&, int64_t ms) const override {
    nowMs_ += ms;
    if (++waits_ >= passes_) worker_.stop = true;
  }
  int Waits() const { return waits_; }

 private:
  RemoteClientFS::AttributeCacheThreadStruct& worker_;
  const int passes_;
  mutable int64_t nowMs_ = 1700000000000;
  mutable int waits_ = 0;
};

class RecordingTarget final : public AttributeMaintenanceTarget {
 public:
  void FlushPendingAttributes(uint32_t ageLimitMs) override { flushes.push_back(ageLimitMs); }
  bool HasPendingDeletes() override { return pendingDeletes; }
  bool Consolidate(const std::string& root, uint64_t period, uint64_t offset,
                   const RemoteClientFS::MaintenanceTick& tick) override {
    roots.push_back(root);
    periods.push_back(period);
    EXPECT_EQ(offset, 300u);
    // A pass keeps flushing through the tick while it runs.
    EXPECT_FALSE(tick());
    return consolidationSucceeds;
  }

  std::vector<uint32_t> flushes;
  std::vector<std::string> roots;
  std::vector<uint64_t> periods;
  bool pendingDeletes = false;
  bool consolidationSucceeds = true;
};

struct WorkerRun {
  RecordingTarget target;
  int waits = 0;
};

void RunPasses(WorkerRun& run, const MaintenanceSettings& settings, int passes) {
  RemoteClientFS::AttributeCacheThreadStruct worker;
  SteppingClock clock(worker, passes);
  RunAttributeMaintenance(worker, run.target, settings, clock);
  EXPECT_TRUE(worker.started);
  run.waits = clock.Waits();
}

MaintenanceSettings Consolidating(const char* minutes) {
  MaintenanceSettings settings;
  settings.period = ParseConsolidationPeriod(minutes);
  settings.consolidate = true;
  settings.root = "";
  return settings;
}

TEST(AttributeWorker, PeriodFromTheEnvironmentValue) {
  struct {
    const char* minutes;
    int64_t seconds;
    uint64_t rounded;
  } cases[] = {
      {nullptr, 3600, 3600}, {"7", 420, 300},  {"23", 1380, 1200},
      {"0", 0, 300},         {"soon", 0, 300}, {"-5", -300, 300},
      // 50,000,000 minutes overflow a 32-bit product of seconds.
      {"50000000", 3000000000LL, 3000000000ULL},
  };
  for (const auto& c : cases) {
    ConsolidationPeriod period = ParseConsolidationPeriod(c.minutes);
    EXPECT_EQ(period.seconds, c.seconds) << (c.minutes ? c.minutes : "unset");
    EXPECT_EQ(period.rounded, c.rounded) << (c.minutes ? c.minutes : "unset");
  }
  // The rounded period sets the cut-off: at 10:47:12 UTC, an hour cuts at
  // 09:55:00, 23 minutes (1200 s) at 10:35:00.
  const uint64_t at104712 = 1700000000 - 1700000000 % 86400 + 10 * 3600 + 47 * 60 + 12;
  const uint64_t midnight = at104712 - at104712 % 86400;
  EXPECT_EQ(consolidation::ConsolidationCutOff(at104712, ParseConsolidationPeriod("60").rounded, 300),
            midnight + 9 * 3600 + 55 * 60);
  EXPECT_EQ(consolidation::ConsolidationCutOff(at104712, ParseConsolidationPeriod("23").rounded, 300),
            midnight + 10 * 3600 + 35 * 60);
}

// The same forms on each cloud: its own URI as it is, its folder below
// the cloud root without that prefix, anything else (another cloud's
// forms too) no pass.
TEST(AttributeWorker, RootSettingForms) {
  struct {
    const char* scheme;
    const char* setting;
    std::optional<std::string> root;
  } cases[] = {
      {"s3", nullptr, ""},
      {"s3", "s3://bkt/data", "s3://bkt/data"},
      {"s3", "/tavo/s3/bkt/data", "bkt/data"},
      {"s3", "/mnt/bkt", std::nullopt},
      {"s3", "/tavo/gs/bkt", std::nullopt},
      {"s3", "", std::nullopt},
      {"gs", nullptr, ""},
      {"gs", "gs://bkt/data", "gs://bkt/data"},
      {"gs", "/tavo/gs/bkt/data", "bkt/data"},
      {"gs", "s3://bkt/data", std::nullopt},
      {"gs", "/tavo/s3/bkt", std::nullopt},
      {"gs", "/tavo/gsx/bkt", std::nullopt},
      {"az", nullptr, ""},
      {"az", "az://acct/cont/data", "az://acct/cont/data"},
      {"az", "/tavo/az/acct/cont/data", "acct/cont/data"},
      {"az", "gs://bkt", std::nullopt},
      {"az", "/tavo/gs/acct/cont", std::nullopt},
      {"az", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ConsolidationRoot(c.setting, "tavo", c.scheme), c.root)
        << c.scheme << " " << (c.setting ? c.setting : "unset");
}

// Every pass flushes changes at least a second old; stopping flushes
// everything, at once.
TEST(AttributeWorker, FlushesAgedChangesEachPassAndAllAtStop) {
  WorkerRun run;
  RunPasses(run, MaintenanceSettings(), 3);
  EXPECT_EQ(run.waits, 3);
  EXPECT_EQ(run.target.flushes, (std::vector<uint32_t>{1000, 1000, 0}));
  EXPECT_TRUE(run.target.roots.empty()) << "consolidation is off by default";
}

TEST(AttributeWorker, ConsolidatesOncePerPeriodFromTheFirstPass) {
  WorkerRun run;
  // 12 passes of 5 s: one minute.
  RunPasses(run, Consolidating("7"), 12);
  ASSERT_EQ(run.target.roots.size(), 1u) << "the first pass runs one; the next is due after 420 s";
  EXPECT_EQ(run.target.periods[0], 300u);

  WorkerRun often;
  RunPasses(often, Consolidating("0"), 4);
  EXPECT_EQ(often.target.roots.size(), 3u) << "period 0: every pass but the stopping one";

  WorkerRun never;
  RunPasses(never, Consolidating("-5"), 12);
  EXPECT_TRUE(never.target.roots.empty());

  WorkerRun unmatched;
  MaintenanceSettings settings = Consolidating("0");
  settings.root = std::nullopt;
  RunPasses(unmatched, settings, 4);
  EXPECT_TRUE(unmatched.target.roots.empty());
}

TEST(AttributeWorker, PendingDeletesPostponeFlushAndConsolidation) {
  WorkerRun run;
  run.target.pendingDeletes = true;
  RunPasses(run, Consolidating("0"), 4);
  EXPECT_TRUE(run.target.flushes.empty());
  EXPECT_TRUE(run.target.roots.empty());
}

// A failed pass used to end the thread, and every later chmod was dropped.
TEST(AttributeWorker, FailedConsolidationKeepsTheWorkerFlushing) {
  WorkerRun run;
  run.target.consolidationSucceeds = false;
  RunPasses(run, Consolidating("0"), 4);
  EXPECT_EQ(run.target.roots.size(), 3u);
  EXPECT_EQ(run.target.flushes, (std::vector<uint32_t>{1000, 1000, 1000, 0}));
}

TEST(PosixObjectMetadata, TypeBitsAndBudget) {
  struct {
    std::string path;
    int32_t mode;
    int32_t expected;
  } modes[] = {
      {"bkt/f", 0644, 0100644}, {"bkt/d/", 0755, 040755}, {"", 0700, 040700}, {"bkt/l", 0120777, 0120777}};
  for (const auto& c : modes) {
    AttributeCacheEntry entry;
    entry.path = c.path;
    entry.mode = c.mode;
    EXPECT_EQ(ModeWithTypeBits(entry), c.expected) << c.path;
  }

  AttributeCacheEntry entry;
  entry.mode = 0100640;
  entry.ctimeSec = 101;
  entry.mtimeSec = 100;
  entry.mtimeNsec = 999999999;
  ObjectMetadata all = WithinMetadataBudget(S3PosixMetadataPairs(entry));
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(all["tavo-permissions"], "0100640");
  EXPECT_EQ(all["tavo-atime"], "101000000000ns");
  EXPECT_EQ(all["tavo-mtime"], "100999999999ns");

  // Keys and values adding up to 2047 bytes stay; 2048 drops the pair
  // that reaches it and everything after it.
  ObjectMetadataPairs fits = {{"a", std::string(1000, 'x')}, {"b", std::string(1045, 'y')}};
  EXPECT_EQ(WithinMetadataBudget(fits).size(), 2u);
  ObjectMetadataPairs over = {{"a", std::string(1000, 'x')}, {"b", std::string(1046, 'y')}, {"c", "1"}};
  ObjectMetadata kept = WithinMetadataBudget(over);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.count("a"), 1u);
}

}  // namespace
