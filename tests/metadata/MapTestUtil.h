// Helpers of the record-map tests: a map over a store in a fresh folder,
// records laid down with a chosen flag word and expiry (the clock moved
// with AdvanceNow rather than waited for), a locator with a fixed POSIX
// mode, and a sink that records change events.
#pragma once

#include <unistd.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "metadata/CommonCacheMetadataMap.h"
#include "tests/common/SharePersist/StoreTestUtil.h"

namespace maptest {

// A fixed POSIX mode, and locations from the generic parser.
class FixedLocator : public RecordMapLocator {
 public:
  explicit FixedLocator(Credentials::PosixMode mode) : mode_(mode) {}
  std::optional<CLOUDURI> ParseUri(const std::string& path) const override {
    const size_t colon = path.find("://");
    return ParseGenericUri(path, colon == std::string::npos ? "" : path.substr(0, colon));
  }
  Credentials::PosixMode PosixModeFor(const std::string&) const override { return mode_; }

 private:
  Credentials::PosixMode mode_;
};

// An owned copy of a record, used like a pointer to it.
struct RecordCopy {
  std::vector<uint64_t> bytes;
  const SpDirRecord* get() const {
    return bytes.empty() ? nullptr : reinterpret_cast<const SpDirRecord*>(bytes.data());
  }
  const SpDirRecord* operator->() const { return get(); }
  explicit operator bool() const { return !bytes.empty(); }
  bool operator==(std::nullptr_t) const { return bytes.empty(); }
  bool operator!=(std::nullptr_t) const { return !bytes.empty(); }
  friend std::ostream& operator<<(std::ostream& os, const RecordCopy& r) {
    return os << (r.get() ? r->Path() : "(no record)");
  }
};

struct MapFixture {
  explicit MapFixture(Credentials::PosixMode posixMode = Credentials::PosixMode::Unset)
      : map(store.store.get(), std::make_shared<FixedLocator>(posixMode)) {}
  SharePersist* Store() { return store.store.get(); }

  // Lays down a directory record with flag word `flags` whose expiry lies
  // `expiresInMs` from now (negative: already expired), listing `children`.
  void Put(const std::string& path, uint32_t flags, int64_t expiresInMs, const std::vector<std::string>& children = {},
           int ownerPid = getpid(), uint64_t transId = 10) {
    SpDirRecordPtr r(SpDirRecord::Allocate(transId, path.c_str(), "", children.size(), 0));
    ASSERT_TRUE(r);
    r->detailLevel = flags;
    r->ownerPid = ownerPid;
    for (const auto& c : children) {
      SpKey128 k = SpKey128Hash(kSpDirRecordClass, c);
      std::memcpy(r->Entries() + 16 * size_t{r->dirEntriesCount++}, &k, sizeof k);
    }
    // Transaction 1 runs no collection at commit, which could take an
    // expired record away before the test looks at it.
    WriteSession w = Store()->BeginWriteSession(1, "test");
    ASSERT_TRUE(w.HasTxn());
    w.AdvanceNow(expiresInMs - static_cast<int64_t>(ExpiryBasePeriod()));
    w.SetExpiry(r.get(), 100);
    r->preparePgTransID = transId;
    ASSERT_TRUE(w.Put(SpKey128Hash(kSpDirRecordClass, path), r.get()));
  }

  // A copy of a path's record as it stands now (null when none).
  RecordCopy Read(const std::string& path) {
    RecordCopy copy;
    SpRecordRef ref = Store()->GetRecord(SpKey128Hash(kSpDirRecordClass, path));
    if (!ref.record) return copy;
    copy.bytes.resize((ref.record->maxRecordSize + 7) / 8);
    std::memcpy(copy.bytes.data(), ref.record, ref.record->maxRecordSize);
    return copy;
  }

  sptest::TestStore store;
  CommonCacheMetadataMap map;
};

// Records every event handed to the sink while it lives.
struct EventRecorder {
  EventRecorder() {
    // Completions of earlier tests' creations must not be paired with ours.
    ClearPendingMatches();
    SetChangeEventSink([this](const std::vector<CollectedEvent>& batch) {
      events.insert(events.end(), batch.begin(), batch.end());
      ++batches;
      if (onBatch) onBatch(batch);
    });
  }
  ~EventRecorder() { SetChangeEventSink(nullptr); }
  std::vector<uint32_t> Types() const {
    std::vector<uint32_t> t;
    for (const auto& e : events) t.push_back(e.event.event_);
    return t;
  }
  std::vector<CollectedEvent> events;
  int batches = 0;
  std::function<void(const std::vector<CollectedEvent>&)> onBatch;
};

}  // namespace maptest
