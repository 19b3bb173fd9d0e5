#include "cloud/s3/client/S3ClientParallelList.h"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iterator>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3RequestHelpers.h"
#include "common/CloudLog.h"
#include "common/ThreadPool.h"
#include "libc/Resolver.h"

namespace s3 = tavo::s3;

namespace {

constexpr unsigned char kFirstCharacterRange = 'A';
constexpr unsigned char kLastCharacterRange = 'y';
constexpr unsigned char kFinalRange = 'z';
// U+10FFFF, the highest code point: every name under P + "y" sorts before
// P + "y" + it, so the final range starts right after the "y" range's
// keys instead of listing the whole directory again.
constexpr const char* kHighestCodePoint = "\xF4\x8F\xBF\xBF";
// Pairs of the first page that a Corvex server's order is checked on.
constexpr size_t kOrderCheckedPairs = 100;

// Corvex servers may answer a page out of key order; key ranges would
// then miss or repeat entries. A directory record followed by a file does
// not count: common prefixes come before objects in every page.
bool PageIsSorted(const CloudList::RecordList& records) {
  for (size_t i = 0; i + 1 < records.size() && i < kOrderCheckedPairs; ++i) {
    const auto& first = records[i];
    const auto& second = records[i + 1];
    if (first->kind == 'D' && second->kind != 'D') continue;
    if (second->path < first->path) {
      CloudLogPrintf(LOG_TRACE, "Listing results are not sorted, not using parallel listing [%s > %s]",
                     first->path.c_str(), second->path.c_str());
      return false;
    }
  }
  return true;
}

int64_t PoolThreads() {
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  return processors > 0 ? 2 * static_cast<int64_t>(processors) : 0;
}

}  // namespace

std::vector<ListRange> PlanListRanges(const std::string& prefix, const std::string& startKey,
                                      const std::string& token) {
  std::vector<ListRange> ranges;
  ListRange continuation;
  continuation.prefix = prefix;
  continuation.token = token;
  // A name at or above "z" (non-ASCII names included) leaves no character
  // range behind it: the continuation lists the rest on its own.
  const unsigned char s = startKey.empty() ? 0 : static_cast<unsigned char>(startKey.front());
  if (s >= kFinalRange) {
    ranges.push_back(continuation);
    return ranges;
  }
  const unsigned char next = s < kFirstCharacterRange ? kFirstCharacterRange : static_cast<unsigned char>(s + 1);
  continuation.window.end = next;
  ranges.push_back(continuation);
  for (unsigned c = next; c <= kLastCharacterRange; ++c) {
    ListRange range;
    range.prefix = prefix + static_cast<char>(c);
    ranges.push_back(std::move(range));
  }
  ListRange final;
  final.prefix = prefix;
  final.startAfter = prefix + static_cast<char>(kLastCharacterRange) + kHighestCodePoint;
  final.window.low = kFinalRange;
  ranges.push_back(std::move(final));
  return ranges;
}

int S3ListRangePage(const RangeListing& listing, const ListRange& range, CloudList::RecordList& records,
                    std::string& token) {
  s3::ListObjectsV2Request request = listing.request;
  if (!token.empty())
    request.continuationToken = token;
  else
    request.startAfter = range.startAfter;
  if (!range.prefix.empty()) request.prefix = range.prefix;
  token.clear();
  auto outcome = listing.sdk->ListObjectsV2(request, listing.options);
  const ListInfo& info = *listing.info;
  if (!outcome.ok()) {
    if (info.name.empty() && info.prefix == "/")
      CloudLogPrintf(LOG_DEBUG, "Failed to read bucket: %s: ", outcome.error().message.c_str());
    errno = S3Errno(outcome.error());
    return -1;
  }
  if (!AppendS3PageEntries(info, outcome.value(), range.window, records))
    token = outcome.value().nextContinuationToken;
  return 0;
}

void S3ListRange(std::atomic<uint32_t>& state, const RangeListing& listing, const ListRange& range,
                 CloudList::RecordList& records) {
  std::string token = range.token;
  while (state.load() == S3ClientListing::kRunning) {
    if (S3ListRangePage(listing, range, records, token) != 0) {
      const int error = errno;
      uint32_t running = S3ClientListing::kRunning;
      if (state.compare_exchange_strong(running, S3ClientListing::kFailed)) listing.failedErrno->store(error);
      return;
    }
    if (token.empty()) return;
  }
}

void S3ClientListing::S3ParallelList(std::atomic<uint32_t>& state, const std::shared_ptr<S3Client>& client,
                                     const CLOUDURI& location, CloudList::RecordList& records, uint32_t flags) {
  state.store(kRunning);
  const ListInfo info = S3DirListInfo(location, flags, client->alternate ? "alts3://" : "s3://");
  if (client->credentials.no_parallel_listing || tavo::real::AllocatorMismatch || !info.collect) {
    S3SequentialList(state, client, records, info, "");
    return;
  }
  std::string token;
  if (S3List(client, records, info, token) != 0) {
    state.store(kFailed);
    return;
  }
  if (token.empty()) return;  // one page held it all
  if (client->credentials.server_type == Credentials::kCorvex && !PageIsSorted(records)) {
    S3SequentialList(state, client, records, info, token);
    return;
  }
  // The name, not the path's base name: in a recursive listing only the
  // first byte below the listed prefix says which range comes next.
  std::string startKey = records.empty() ? std::string() : records.back()->name;
  S3SplitList(state, client, records, info, startKey, token);
}

void S3ClientListing::S3SplitList(std::atomic<uint32_t>& state, const std::shared_ptr<S3Client>& client,
                                  CloudList::RecordList& records, const ListInfo& info,
                                  const std::string& startKey, const std::string& token) {
  std::atomic<int> failedErrno{0};
  RangeListing listing;
  // Every range lists below the first page's Prefix, so root listings stay
  // on the keys the first page saw.
  listing.request = S3ListingRequest(info, "");
  listing.request.maxKeys = 0;
  listing.info = &info;
  listing.failedErrno = &failedErrno;
  if (records.empty() && info.collect) records.push_back(S3ListedDirectoryRecord(info));
  listing.sdk = S3ListingSdkClient(client);
  if (!listing.sdk) {
    CloudLogPrintf(LOG_TRACE, "[ParallelList] S3 client unavailable");
    errno = EACCES;
    state.store(kFailed);
    return;
  }
  listing.options = SingleCallOptions(*client);

  const std::vector<ListRange> ranges = PlanListRanges(info.prefix, startKey, token);
  // Sized before any task starts: a task holds a reference to its vector.
  std::vector<CloudList::RecordList> rangeRecords(ranges.size());
  {
    ThreadPool pool("s3_par_lst", PoolThreads(), 1);
    for (size_t i = 0; i < ranges.size() && state.load() == kRunning; ++i) {
      // The future is not kept: a range reports through the state word.
      (void)pool.enqueueWithStartTime(ThreadPool::TimePoint{}, S3ListRange, std::ref(state), std::cref(listing),
                                      std::cref(ranges[i]), std::ref(rangeRecords[i]));
    }
  }  // the pool runs every queued range to its end before it goes
  for (CloudList::RecordList& range : rangeRecords)
    records.insert(records.end(), std::make_move_iterator(range.begin()), std::make_move_iterator(range.end()));
  if (records.size() == 1 && info.collect && info.bucketRoot) records.clear();
  if (state.load() == kFailed) {
    errno = failedErrno.load();
    return;
  }
  state.store(kParallelDone);
}
