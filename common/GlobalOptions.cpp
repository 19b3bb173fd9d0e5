// The primary options record, the default copy and the record's small
// operations.
#include "common/GlobalOptions.h"

#include <new>
#include <type_traits>

namespace tavo_options_detail {
// The primary record lives here. Its first byte, passThrough, is 1 in the
// initial image so that interposers pass through before any constructor has
// run; the record is built in place on first use and never destroyed.
alignas(GlobalOptions) unsigned char g_primaryOptionsStorage[sizeof(GlobalOptions)] = {1};
}  // namespace tavo_options_detail

// GlobalOptions has no base class and no virtual function, so its first
// member, passThrough, sits at offset 0 (checked by the record's tests).
static_assert(!std::is_polymorphic_v<GlobalOptions>);

namespace {

bool g_globalOptionsBuilt = false;

GlobalOptions* BuildPrimary() {
  unsigned char* storage = tavo_options_detail::g_primaryOptionsStorage;
  // The constructor gives passThrough 0; the primary keeps its image's value.
  const uint8_t initial = __atomic_load_n(&storage[0], __ATOMIC_RELAXED);
  auto* rec = new (storage) GlobalOptions();
  rec->passThrough = initial;
  g_globalOptionsBuilt = true;
  return rec;
}

GlobalOptions& DefaultsRecord() {
  static GlobalOptions defaults = [] {
    GlobalOptions d;
    d.detached = 1;
    return d;
  }();
  return defaults;
}

}  // namespace

GlobalOptionsRefs GetGlobalOptions() {
  static GlobalOptions* primary = BuildPrimary();
  return {*primary, DefaultsRecord()};
}

const GlobalOptions& DefaultGlobalOptions() { return DefaultsRecord(); }

const bool* GlobalOptionsBuilt() { return &g_globalOptionsBuilt; }

void GlobalOptions::SetCloudRoot(const char* text) {
  std::string_view t = text ? std::string_view(text) : std::string_view();
  if (t.empty()) t = DefaultGlobalOptions().cloudRoot;
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  cloudRoot = std::string(t);
  if (!detached) ApplyCloudRootOptions(*this);
  AddTwineMaskBits(0x100);
}

uint64_t GlobalOptions::SetTwineMaskBits(uint64_t mask, bool on) {
  twineSetMask = on ? (twineSetMask | mask) : (twineSetMask & ~mask);
  return twineSetMask;
}

int64_t GlobalOptions::StatfsCapacityBytes() { return GetGlobalOptions().primary.totalSpaceOverride; }
int64_t GlobalOptions::StatfsFreeBytes() { return GetGlobalOptions().primary.freeSpaceOverride; }
int32_t GlobalOptions::BucketQueueIntervalMs() {
  return GetGlobalOptions().primary.notificationBatchInterval;
}
int32_t GlobalOptions::BucketQueueEventLimit() {
  return GetGlobalOptions().primary.notificationBatchThreshold;
}
int32_t GlobalOptions::BucketQueueAgeMs() {
  return GetGlobalOptions().primary.notificationBurstInterval;
}
int32_t GlobalOptions::BucketQueueRepeatCount() {
  return GetGlobalOptions().primary.notificationCoarseDelayTicks;
}
int32_t GlobalOptions::CreateRequestedProtectionSeconds() {
  return GetGlobalOptions().primary.notificationCreateProtectionSecs;
}

std::string GetCloudRootName() { return GetGlobalOptions().primary.cloudRoot; }
std::string GetNotificationConfig() { return GetGlobalOptions().primary.notificationConfig; }
std::string GetNotificationUrl() { return GetGlobalOptions().primary.notificationUrl; }
bool IsNotificationEnabled() { return GetGlobalOptions().primary.notificationEnable != 0; }
bool IsNotificationAutoReg() { return GetGlobalOptions().primary.notificationAutoReg != 0; }
