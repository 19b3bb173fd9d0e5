// The bucket queries of S3Client: directory status by one small listing,
// dead-directory detection and marker repair, the POSIX mode a bucket's
// tags ask for, the buckets of the scheme root, and the questions the
// client lookup asks (is the client usable, must it be rebuilt).
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/client/BucketStore.h"
#include "cloud/client/DirectoryStatusClassifier.h"
#include "cloud/client/CloudClientManager.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/client/S3RequestHelpers.h"
#include "cloud/s3/protocol/S3InstanceMetadata.h"
#include "common/CloudLog.h"
#include "common/ThreadPool.h"

namespace s3 = tavo::s3;

namespace {

// Attempts given to a status listing when kDirStatusRetryEmpty is set; without that flag a listing
// gets one.
constexpr int kLongAttempts = 64;
constexpr int kDefaultStatusKeys = 10;
constexpr int64_t kNs = 1000000000;
constexpr int64_t kReloadPeriodNs = 7200 * kNs;    // credentials that never expire
constexpr int64_t kExpiryMarginSeconds = 3600;     // expiring ones reload in their last hour
constexpr int64_t kMinReloadGapNs = 300 * kNs;     // ... but not on every lookup

// A test seam's current value: set by a test, read by every query.
template <class T>
class SeamSlot {
 public:
  // Returns a copy made under the lock, so callers run the function they got with the lock
  // released, and a Set made meanwhile affects only later queries.
  T Get() {
    std::lock_guard<std::mutex> guard(mutex_);
    return value_;
  }
  void Set(T value) {
    std::lock_guard<std::mutex> guard(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  T value_;
};

// A function-local static is built on first use and its initialisation is thread-safe, so the slot
// is ready even for a call made during static initialisation.
SeamSlot<S3ReloadClock>& ClockSeam() {
  static SeamSlot<S3ReloadClock> slot;
  return slot;
}
SeamSlot<DeadMarkerOps>& MarkerOpsSeam() {
  static SeamSlot<DeadMarkerOps> slot;
  return slot;
}

// Wall-clock time, because a credential's expiration is a calendar time. Reload periods and gaps
// are measured with S3ReloadMonotonicNs instead, which a change of the system clock does not move.
int64_t RealSeconds() {
  if (auto seam = ClockSeam().Get().realSeconds) return seam();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each missing operation is filled in on its own, so a test may replace just one and keep the real
// other. The result is the caller's own copy.
DeadMarkerOps MarkerOps() {
  DeadMarkerOps ops = MarkerOpsSeam().Get();
  if (!ops.remove) ops.remove = [](const std::shared_ptr<S3Client>& c, CLOUDURI u, uint32_t f) {
    return S3ClientFileOps::Rm(c, std::move(u), f);
  };
  if (!ops.create) ops.create = [](const std::shared_ptr<S3Client>& c, CLOUDURI u, bool l, bool a) {
    return S3ClientFileOps::CreateEmptyFile(c, std::move(u), l, a);
  };
  return ops;
}

std::shared_ptr<s3::S3ProtocolClient> SdkOrTrace(const S3Client& client, const char* op) {
  std::shared_ptr<s3::S3ProtocolClient> sdk = client.GetSdkClient();
  if (!sdk) CloudLogPrintf(LOG_TRACE, "[%s] S3 client unavailable", op);
  return sdk;
}

bool InHiddenFolder(std::string_view text) { return text.find(kHiddenMetadataFolder) != std::string_view::npos; }

// The status of a successful listing below key.
int32_t StatusOfListing(const s3::ListObjectsV2Result& listing, const std::string& key) {
  // Objects are fed in before common prefixes, and the first Add that returns true ends the scan.
  // Otherwise Result() judges the whole page, an empty one included.
  DirectoryStatusClassifier status(key);
  for (const auto& object : listing.objects)
    if (status.Add(object.key)) return status.Result();
  for (const auto& prefix : listing.commonPrefixes)
    if (status.Add(prefix)) return status.Result();
  return status.Result();
}

uint64_t CreationMs(const std::string& date) {
  auto when = s3::ParseIso8601(date);
  if (!when) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count();
  // A date before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time; it becomes 0, the same as an unparsable date.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

void SetS3ReloadClockForTesting(S3ReloadClock clock) { ClockSeam().Set(std::move(clock)); }

int64_t S3ReloadMonotonicNs() {
  if (auto seam = ClockSeam().Get().monotonicNs) return seam();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetDeadMarkerOpsForTesting(DeadMarkerOps ops) { MarkerOpsSeam().Set(std::move(ops)); }

// Prefix "a/" with name "b" gives "a/b/", and with an empty name "a/". Prefix "/" stands for the
// bucket root and is dropped, so name "b" gives "b/" and an empty name gives "". The closing slash
// matters: a listing of "a/b" would also match the sibling "a/bc".
std::string DirectoryStatusKey(const CLOUDURI& uri) {
  std::string tail = uri.name;
  if (!tail.empty() && tail.back() != '/') tail += '/';
  if (uri.prefix == "/") return tail;
  if (tail == "/") return uri.prefix;
  return uri.prefix + tail;
}

// Folds a failed listing into kDirStatusUnknown. Code that must tell "nothing there" from "could
// not ask", as IsDeadDir must, calls ListDirectoryStatus instead.
int32_t S3Client::RequestDirectoryStatus(const CLOUDURI& location, int flags, int maxKeys) {
  return ListDirectoryStatus(location, flags, maxKeys).value_or(kDirStatusUnknown);
}

std::optional<int32_t> S3Client::ListDirectoryStatus(const CLOUDURI& location, int flags, int maxKeys) {
  // Without a bucket there is nothing to ask, so this is an answer and not a failure: no request
  // is sent.
  if (location.bucket.empty()) return kDirStatusUnknown;
  s3::ListObjectsV2Request request;
  request.bucket = location.bucket;
  request.prefix = DirectoryStatusKey(location);
  request.delimiter = "/";
  request.maxKeys = maxKeys >= 1 ? maxKeys : kDefaultStatusKeys;
  auto sdk = SdkOrTrace(*this, "RequestDirectoryStatus");
  if (!sdk) return std::nullopt;

  const bool retryEmpty = (flags & kDirStatusRetryEmpty) != 0;
  s3::CallOptions options = NamedRetryCallOptions(*this);
  // The last lambda decides whether an outcome is final. A failed call never is, and with
  // retryEmpty neither is a page that has no objects and no common prefixes. If the attempts end
  // on such an empty page, the outcome is still ok and is classified below like any other.
  auto outcome = RunS3Retry(
      "S3Client::RequestDirectoryStatus::ListObjectsV2", retryEmpty ? kLongAttempts : 1,
      [&] { return sdk->ListObjectsV2(request, options); },
      [retryEmpty](const s3::S3Outcome<s3::ListObjectsV2Result>& o) {
        if (!o.ok()) return false;
        return !retryEmpty || !o.value().objects.empty() || !o.value().commonPrefixes.empty();
      });
  if (outcome.ok()) return StatusOfListing(outcome.value(), request.prefix);
  // Inside the hidden folder and at the root a missing listing is expected.
  if (!InHiddenFolder(request.prefix) && request.prefix != "/")
    CloudLogPrintf(LOG_WARNING, "Failed to detect empty dir %s: %s", request.prefix.c_str(),
                   outcome.error().message.c_str());
  return std::nullopt;
}

// Three answers: true for a dead directory, false when it is alive or cannot be checked at all
// (detection off, no SDK client), and nullopt when a request failed and the state is unknown.
std::optional<bool> S3Client::IsDeadDir(const CLOUDURI& location) {
  if (!InvalidDirDetectionEnabled()) return false;
  auto sdk = SdkOrTrace(*this, "IsDeadDir");
  if (!sdk) return false;
  s3::HeadObjectRequest request;
  request.bucket = location.bucket;
  request.key = S3ObjectKey(location);
  auto head = sdk->HeadObject(request, SingleCallOptions(*this));
  if (head.ok()) return false;
  // Only a 404 proves the object absent. A 403, for example, says nothing about it, so the answer
  // stays open and the directory is not reported dead.
  if (head.error().httpStatus != 404) return std::nullopt;
  // No object of that name: dead only when nothing is left below it either.
  const std::optional<int32_t> status = ListDirectoryStatus(location, 0, 1);
  if (!status) return std::nullopt;
  return *status == kDirStatusUnknown;
}

// The result is true on every path, since the outcome of each single operation is dropped. With
// fewer than two threads all removals finish before the first creation; with a pool of several
// workers that order is not kept.
bool S3Client::UpdateDeadDirMarkers(const std::vector<CLOUDURI>& toRemove, const std::vector<CLOUDURI>& toCreate,
                                    int threads) {
  // Markers live only in hidden folders; nothing else is ever touched here.
  auto eligible = [](const CLOUDURI& uri) { return InHiddenFolder(uri.prefix); };
  const size_t work = std::count_if(toRemove.begin(), toRemove.end(), eligible) +
                      std::count_if(toCreate.begin(), toCreate.end(), eligible);
  if (work == 0) return true;
  DeadMarkerOps ops = MarkerOps();
  // Needs this client to be owned by a shared_ptr already; shared_from_this throws otherwise.
  std::shared_ptr<S3Client> self = shared_from_this();
  if (threads < 2) {
    for (const CLOUDURI& uri : toRemove)
      if (eligible(uri)) (void)ops.remove(self, uri, 0);  // a marker left behind is repaired next time
    for (const CLOUDURI& uri : toCreate)
      if (eligible(uri)) (void)ops.create(self, uri, false, false);
    return true;
  }
  // No more workers than URIs: 8 threads for 3 URIs gives 3. Ineligible URIs are counted too, and
  // the size is at least 1 because work is not zero here.
  const int64_t size = std::min<int64_t>(threads, static_cast<int64_t>(toRemove.size() + toCreate.size()));
  // Declared after ops and self, so it is destroyed before them and both outlive the queued tasks.
  ThreadPool pool("dir_markers", size, 1);
  // A value-initialised time point, not a clock reading; every task gets the same one.
  const ThreadPool::TimePoint now{};
  for (const CLOUDURI& uri : toRemove)
    if (eligible(uri)) (void)pool.enqueueWithStartTime(now, ops.remove, self, uri, uint32_t{0});
  for (const CLOUDURI& uri : toCreate)
    if (eligible(uri)) (void)pool.enqueueWithStartTime(now, ops.create, self, uri, false, false);
  return true;  // the pool's destructor runs every queued task before it returns
}

// Unset covers a missing SDK client, a failed request and a bucket without tags alike; callers
// cannot tell them apart.
CloudClient::PosixMode S3Client::QueryBucketPosixMode(const std::string& bucketUri) {
  auto sdk = GetSdkClient();
  if (!sdk) return PosixMode::Unset;
  std::string text = bucketUri;
  CLOUDURI location = ParseS3Uri(text);
  CloudLogPrintf(LOG_TRACE, "Querying tags for bucket %s\n", bucketUri.c_str());
  auto outcome = sdk->GetBucketTagging(location.bucket, SingleCallOptions(*this));
  // An answered tag request proves that the bucket exists, even with no tags, which saves
  // BucketExists its own request.
  if (outcome.ok()) bucketSeen_.store(true, std::memory_order_release);
  if (!outcome.ok() || outcome.value().empty()) return PosixMode::Unset;
  std::vector<BucketTag> tags;
  for (const auto& [key, value] : outcome.value()) tags.push_back({key, value});
  return PosixModeFromTags(tags, bucketUri);
}

// Only a positive answer is remembered; false and nullopt are asked again on the next call.
// nullopt means undecided: no SDK client, no real bucket name to probe, or an error other than
// not-found.
std::optional<bool> S3Client::BucketExists() {
  if (bucketSeen_.load(std::memory_order_acquire)) return true;
  auto sdk = GetSdkClient();
  if (!sdk || credentials.bucket.empty() || credentials.bucket == kDefaultClientKey) return std::nullopt;
  auto probe = sdk->HeadBucket(credentials.bucket, SingleCallOptions(*this));
  if (probe.ok()) {
    bucketSeen_.store(true, std::memory_order_release);
    return true;
  }
  if (probe.error().IsNotFound()) return false;
  return std::nullopt;
}

// Records are appended, and on a failure the list is left as it was. A successful request adds the
// "." entry of the scheme root first, then one directory per bucket, so an account without buckets
// still yields one record.
void S3Client::ListBuckets(CloudList::RecordList& records) {
  if (credentials.uses_credential_store) {
    (void)ListBucketStore(records, "s3");  // an unreadable store lists nothing
    return;
  }
  auto sdk = GetSdkClient();
  if (!sdk) return;
  auto outcome = sdk->ListBuckets(SingleCallOptions(*this));
  if (!outcome.ok()) {
    CloudLogPrintf(LOG_ERROR, "Failed to load buckets: %s", outcome.error().message.c_str());
    return;
  }
  const std::string root = alternate ? "alts3://" : "s3://";
  records.push_back(CloudList::MakeTransportRecord(CloudList::kDirectory, root, ".", "", 0, 0));
  for (const auto& bucket : outcome.value().buckets)
    records.push_back(CloudList::MakeTransportRecord(CloudList::kDirectory, root + bucket.name + "/", bucket.name,
                                                     "", 0, CreationMs(bucket.creationDate)));
}

int S3BucketComponentCount(const char* path) { return S3ClientManager::IsArnPath(path) ? 2 : 1; }

int S3Client::BucketComponentCount(const char* path) { return S3BucketComponentCount(path); }

// A true answer hands the reload to the caller and has already moved the load time, so asking has
// a side effect. Credentials without expiry are due 7200 seconds after loading. Those expiring
// within 3600 seconds are due unless a reload was granted in the last 300.
bool S3Client::NeedsReload() {
  const int64_t now = S3ReloadMonotonicNs();
  // Read before the decision, as the compare-exchange below succeeds only if no other lookup has
  // changed the value since.
  int64_t loaded = loadTimeNs.load();
  bool reload;
  if (sdkCredentials_.expiration < referenceExpiry) {
    // Whole seconds, rounded down: an expiry at 10.9 s counts as 10, so credentials are taken as
    // expired slightly early, not late.
    const int64_t expiresAt =
        std::chrono::duration_cast<std::chrono::milliseconds>(sdkCredentials_.expiration.time_since_epoch())
            .count() /
        1000;
    const int64_t realNow = RealSeconds();
    const bool expired = expiresAt <= realNow;
    const int64_t lastReload = lastReloadNs.load();
    const bool reloadedLately = lastReload != 0 && now - lastReload < kMinReloadGapNs;
    // With 30 minutes left and a reload 120 seconds ago the answer is no; after 300 seconds it is
    // yes. Expired credentials ignore the gap.
    reload = expired || (expiresAt <= realNow + kExpiryMarginSeconds && !reloadedLately);
  } else {
    reload = now - loaded >= kReloadPeriodNs;
  }
  // Several lookups may ask at once: only the one that moves the load time
  // answers true.
  if (!reload || !loadTimeNs.compare_exchange_strong(loaded, now)) return false;
  // 0 means "never reloaded" to the gap check above, so a clock reading of 0 is stored as 1.
  lastReloadNs.store(now == 0 ? 1 : now);
  CloudLogPrintf(LOG_DEBUG, "Reloading S3Client for bucket:[%s]", credentials.bucket.c_str());
  return true;
}

// A client under the default key, plain or with the alternate prefix, passes even without an SDK
// client, so a true result does not promise that GetSdkClient returns one.
bool S3Client::VerifyClient() {
  if (GetSdkClient()) return true;
  const std::string& bucket = credentials.bucket;
  return bucket == kDefaultClientKey ||
         bucket == std::string(kAlternateKeyPrefix) + std::string(kDefaultClientKey);
}
