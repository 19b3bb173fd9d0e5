#include "common/SharePersist/SpRecord.h"

#include <errno.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/CityHash.h"

namespace {

std::atomic<uint64_t> g_basePeriodMs{60000};

CityUint128 H(const void* p, size_t n) { return CityHash128(p, n); }

}  // namespace

bool SpKey128Equal(const SpKey128& a, const SpKey128& b) {
  return a.first == b.first && a.second == b.second;
}

SpKey128 SpKey128Hash(uint32_t objectClass, const char* path, size_t len) {
  CityUint128 hc = H(&objectClass, sizeof objectClass);
  if (objectClass == kSpDirRecordClass && len > 0) {
    // A trailing '/' is not a split point: search the first len - 1 bytes.
    const void* slash = memrchr(path, '/', len - 1);
    if (slash) {
      size_t p = static_cast<const char*>(slash) - path;
      CityUint128 hd = H(path, p);
      CityUint128 hn = H(path + p + 1, len - p - 1);
      return {hc.low ^ hd.low, hc.high ^ hd.high ^ (hn.low ^ hn.high)};
    }
  }
  CityUint128 hp = H(path, len);
  return {hc.low ^ hp.low, hc.high ^ hp.high};
}

SpKey128 SpKey128HashParts(uint32_t objectClass, const char* dir, size_t dirLen,
                           const char* component, size_t componentLen) {
  CityUint128 hc = H(&objectClass, sizeof objectClass);
  CityUint128 hd = H(dir, dirLen);
  SpKey128 key{hc.low ^ hd.low, hc.high ^ hd.high};
  if (componentLen > 0) {
    CityUint128 hn = H(component, componentLen);
    key.second ^= hn.low ^ hn.high;
  }
  return key;
}

uint64_t NowMs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  uint64_t us = static_cast<uint64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
  return us / 1000;
}

void SetExpiryBasePeriod(uint64_t ms) {
  if (ms != 0) g_basePeriodMs.store(ms, std::memory_order_relaxed);
}
uint64_t ExpiryBasePeriod() { return g_basePeriodMs.load(std::memory_order_relaxed); }

uint64_t ExpiryPeriodMs(int64_t code) {
  const uint64_t b = ExpiryBasePeriod();
  switch (code) {
    case 0: return 0;
    case 1: return b / 1000;
    case 10: return b / 100;
    case 50: return b / 10;
    case 100: return b;
    case 200: return b * 10;
    case 1000: return b * 100;
    case 1440: return b * 1440;
    case 10000: return b * 1000;
    case 14400: return b * 4000;
    case 432000: return b * 40000;
    case 5184000: return b * 500000;
    case -1: return ~uint64_t{0};
    default: return b;
  }
}

bool IsProcessAlive(int pid) {
  if (pid == 0 || pid == -1) return false;
  if (pid == getpid()) return true;
  int saved = errno;
  bool alive = kill(pid, 0) == 0 || errno != ESRCH;
  errno = saved;
  return alive;
}

bool SpRecordBase::IsExpired() const {
  uint64_t e = Expiry();
  return e == 0 || e < NowMs();
}

void SpRecordBase::SetExpiresIn(int64_t ms) { SetExpiry(NowMs() + static_cast<uint64_t>(ms)); }

bool SpRecordBase::RenewExpiryMs(int64_t ms) {
  uint64_t now = NowMs();
  uint64_t old = __atomic_exchange_n(&expiry, now + static_cast<uint64_t>(ms), __ATOMIC_ACQ_REL);
  return old < now + ExpiryBasePeriod() / 10;
}

bool SpRecordBase::RenewExpiry(int64_t code) {
  return RenewExpiryMs(static_cast<int64_t>(ExpiryPeriodMs(code)));
}

bool ExpiryIsBefore(const SpRecordBase* record, uint64_t t) {
  uint64_t e = record->Expiry();
  return e == 0 || e < t;
}

timespec MsToTimespec(uint64_t ms) {
  return {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
}
timespec UsToTimespec(uint64_t us) {
  return {static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
}
timespec NsToTimespec(uint64_t ns) {
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}
uint64_t TimespecToMs(int64_t sec, int64_t nsec) { return sec * 1000 + nsec / 1000000; }
uint64_t TimespecToUs(int64_t sec, int64_t nsec) { return sec * 1000000 + nsec / 1000; }
uint64_t TimespecToNs(int64_t sec, int64_t nsec) { return sec * 1000000000 + nsec; }
double TimespecToSeconds(int64_t sec, int64_t nsec) { return sec + nsec / 1e9; }
uint64_t SecondsToMs(double seconds) { return static_cast<uint64_t>(seconds * 1000); }
