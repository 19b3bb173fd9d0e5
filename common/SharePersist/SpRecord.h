// Record vocabulary of the shared store: the 128-bit key and how it is
// derived from a class and a path, the class word, the 24-byte header that
// opens every record, expiry codes over the process-wide base period, and
// the time conversions record owners use. Records live in memory that other
// processes map, so the header fields they may change (expiry) are read and
// written atomically. Everything here is thread-safe and allocation-free.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Bytes 0-7 are `first`, 8-15 `second`, both little-endian; the database
// orders keys as 16-byte strings. The all-zero key is the master record's.
struct SpKey128 {
  uint64_t first = 0;
  uint64_t second = 0;
  bool IsZero() const { return first == 0 && second == 0; }
};
[[nodiscard]] bool SpKey128Equal(const SpKey128& a, const SpKey128& b);
// Order of in-memory key tables: `second`, then `first`.
struct SpKey128Less {
  bool operator()(const SpKey128& a, const SpKey128& b) const {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  }
};

// The database's own order: the 16 bytes compared as memcmp does. Records
// written in this order land next to the one written before, where the
// in-memory order scatters them over the whole table.
struct SpKey128StoreLess {
  bool operator()(const SpKey128& a, const SpKey128& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// Directory records (class 0x100103) fold the last path component into
// `second` only, so all entries of one folder share `first` and lie together.
[[nodiscard]] SpKey128 SpKey128Hash(uint32_t objectClass, const char* path, size_t len);
[[nodiscard]] inline SpKey128 SpKey128Hash(uint32_t objectClass, const std::string& path) {
  return SpKey128Hash(objectClass, path.data(), path.size());
}
// The same key for a directory-class path already split at its last '/'.
[[nodiscard]] SpKey128 SpKey128HashParts(uint32_t objectClass, const char* dir, size_t dirLen,
                                         const char* component, size_t componentLen);

// The class word: bits 0-23 class number (bit 20 = collectable), 24-27 variant.
constexpr uint32_t kSpClassMask = 0xffffff;
constexpr uint32_t kSpCollectable = 0x100000;
constexpr uint32_t kSpVariantAbsent = 3;  // readers treat variant 3 as no record
constexpr uint32_t kSpStaticEngineClass = 1;
constexpr uint32_t kSpDirRecordClass = 0x100103;
constexpr uint32_t kSpObjectRecordClass = 0x100201;
constexpr uint32_t kSpRedirectionClass = 0x100301;

inline uint32_t SpClassNumber(uint32_t word) { return word & kSpClassMask; }
inline uint32_t SpVariant(uint32_t word) { return (word >> 24) & 0xf; }
inline bool SpIsCollectable(uint32_t word) { return (word & kSpCollectable) != 0; }
// The class matches and the variant does not mark the record absent.
inline bool SpIsClass(uint32_t word, uint32_t cls) {
  return SpClassNumber(word) == cls && SpVariant(word) != kSpVariantAbsent;
}

// Current wall-clock time in ms since the epoch (microsecond clock / 1000).
[[nodiscard]] uint64_t NowMs();
// Process-wide base period B of the expiry codes; 60000 ms until set. A
// value of 0 is ignored (the runtime settings pass 0 for "not configured").
void SetExpiryBasePeriod(uint64_t ms);
[[nodiscard]] uint64_t ExpiryBasePeriod();
// Period of an expiry code; -1 gives 2^64 - 1, which added to a time wraps
// to one millisecond before it.
[[nodiscard]] uint64_t ExpiryPeriodMs(int64_t code);

// True for a live process (another user's counts as alive); false for 0, -1
// and processes that no longer exist.
[[nodiscard]] bool IsProcessAlive(int pid);

struct SpRecordBase {
  uint32_t objectClass;       // the class word
  uint32_t maxRecordSize;     // bytes, header included; stored block is this rounded up to 8
  uint64_t preparePgTransID;  // writer's transaction id
  uint64_t expiry;            // ms since the epoch; 0 = stale; read and written atomically

  uint64_t Expiry() const { return __atomic_load_n(&expiry, __ATOMIC_ACQUIRE); }
  [[nodiscard]] bool IsExpired() const;
  void SetExpiresIn(int64_t ms);
  void SetExpiry(uint64_t t) { __atomic_store_n(&expiry, t, __ATOMIC_RELEASE); }
  // Both return true when the old expiry was before now + B/10.
  bool RenewExpiryMs(int64_t ms);
  bool RenewExpiry(int64_t code);

  // Directory-record helpers (class 0x100103); defined with SpDirRecord.
  [[nodiscard]] uint32_t EntryCapacity() const;
  [[nodiscard]] const char* LinkTarget() const;
  [[nodiscard]] std::vector<std::string> BackLinks() const;
  bool SetLinkTarget(const char* text);
  bool SetBackLinks(const std::vector<std::string>& links);
  [[nodiscard]] int LockOwnerState() const;
  int ClearStaleLock();
  void DumpTracking(const char* text) const;
};
static_assert(sizeof(SpRecordBase) == 24);

[[nodiscard]] bool ExpiryIsBefore(const SpRecordBase* record, uint64_t t);

// Time conversions, truncating integer arithmetic.
[[nodiscard]] timespec MsToTimespec(uint64_t ms);
[[nodiscard]] timespec UsToTimespec(uint64_t us);
[[nodiscard]] timespec NsToTimespec(uint64_t ns);
[[nodiscard]] uint64_t TimespecToMs(int64_t sec, int64_t nsec);
[[nodiscard]] uint64_t TimespecToUs(int64_t sec, int64_t nsec);
[[nodiscard]] uint64_t TimespecToNs(int64_t sec, int64_t nsec);
[[nodiscard]] double TimespecToSeconds(int64_t sec, int64_t nsec);
[[nodiscard]] uint64_t SecondsToMs(double seconds);
