// The POSIX attribute worker of a cloud file system: the body of its
// "s3_posix", "gs_posix" or "az_posix" thread. Every 5 seconds it flushes
// the attribute changes that are at least a second old (all of them when
// it stops), and once per consolidation period, when no deletions are
// pending, it starts a consolidation pass from the configured root. A
// pass that fails is logged and tried again a period later; the flushing
// goes on.
//
// The runner knows its file system only through AttributeMaintenanceTarget
// and time only through MaintenanceClock, so that tests drive it without
// a bucket and without waiting. Runs on one thread; the flush runs only
// with the worker struct's mutex held, so flushes never overlap.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clientfs/RemoteClientFS.h"

// Wait between passes, throttle and age limit of a flush, and the offset
// of the consolidation cut-off.
constexpr int64_t kMaintenanceWaitMs = 5000;
constexpr int64_t kFlushThrottleMs = 5000;
constexpr uint32_t kFlushAgeLimitMs = 1000;
constexpr uint64_t kConsolidationOffsetSeconds = 300;
// Threads of the attribute writers.
constexpr unsigned kAttributeWriters = 50;

class MaintenanceClock {
 public:
  virtual ~MaintenanceClock() = default;
  // System time in milliseconds and in seconds since the epoch.
  [[nodiscard]] virtual int64_t NowMs() const;
  [[nodiscard]] virtual int64_t NowSeconds() const;
  // Waits on `wake` for at most `ms` (or until notified); `lock` is held
  // on entry and on return.
  virtual void WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t ms) const;
};
[[nodiscard]] const MaintenanceClock& SystemMaintenanceClock();

class AttributeMaintenanceTarget {
 public:
  virtual ~AttributeMaintenanceTarget() = default;
  virtual void FlushPendingAttributes(uint32_t ageLimitMs) = 0;
  // Deletions are queued or in flight: flushes and passes wait.
  [[nodiscard]] virtual bool HasPendingDeletes() = 0;
  // One consolidation pass from root; false when it failed.
  [[nodiscard]] virtual bool Consolidate(const std::string& root, uint64_t period, uint64_t offset,
                                         const RemoteClientFS::MaintenanceTick& tick) = 0;
};

// TAVO_CONSOLIDATION_PERIOD_MIN: the period between passes in seconds
// (negative: never) and the period a pass cuts off at (a multiple of
// 300, at least 300).
struct ConsolidationPeriod {
  int64_t seconds = 3600;
  uint64_t rounded = 3600;
};
// `minutes` as atoi reads it; null gives an hour. Computed in 64 bits, so
// large values stay large.
[[nodiscard]] ConsolidationPeriod ParseConsolidationPeriod(const char* minutes);

// The root a pass starts from, from TAVO_PERMISSION_CTL_ROOT_DIR: unset is
// the empty root (everything); "s3:/..." is taken as it is;
// "/<cloud root>/s3/rest" gives "rest"; anything else gives none (no pass).
[[nodiscard]] std::optional<std::string> ConsolidationRoot(const char* setting, std::string_view cloudRootName,
                                                           std::string_view scheme);

struct MaintenanceSettings {
  ConsolidationPeriod period;
  bool consolidate = false;         // attribute cleanup, or marker cleanup on S3
  std::optional<std::string> root;  // none: passes are skipped
};

// The thread body: returns once worker.stop is set (after a last flush of
// every pending change).
void RunAttributeMaintenance(RemoteClientFS::AttributeCacheThreadStruct& worker, AttributeMaintenanceTarget& target,
                             const MaintenanceSettings& settings,
                             const MaintenanceClock& clock = SystemMaintenanceClock());
