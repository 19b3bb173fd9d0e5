/*
 * Turns a listing that arrives page by page in key order into per-directory batches while it is
 * still running. ListIntoQueue waits for room, fetches a page and appends it to its node;
 * TakeNextAttributeBatch cuts finished directories from the front node, using a stack of open
 * directories and a cursor that last between calls. The page counter and the pending count share
 * one mutex and one condition variable, so either side can wake the other. Key order is essential:
 * the first record outside a directory is taken as proof that the directory has ended.
 */
#include "consolidation/ConsolidationListing.h"

#include <chrono>
#include <cstdio>

#include "cloud/client/BucketStore.h"
#include "cloud/client/TransportRecord.h"
#include "common/CloudLog.h"

namespace consolidation {

namespace {

const std::string& HiddenMarker() {
  static const std::string marker = std::string(kHiddenMetadataFolder) + "/";
  return marker;
}

// A parsed prefix with the bucket root "/" read as "".
std::string KeyPrefix(const CLOUDURI& uri) { return uri.prefix == "/" ? std::string() : uri.prefix; }

bool StartsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

}  // namespace

// A hidden record belongs to the directory above its hidden folder: the prefix is cut where the
// marker first appears, so a hidden folder gets no stack entry of its own.
std::string ConsolidationListingQueue::DirectoryOf(const CloudList::TransportRecord& record) {
  std::string prefix = KeyPrefix(parser_.ParseUri(record.path));
  const size_t hidden = prefix.find(HiddenMarker());
  if (hidden != std::string::npos) prefix.resize(hidden);
  return prefix;
}

// With path "/b/a/x", prefix "a/" and name "x" the key is 3 characters long, so the first 3 of 6
// remain: "/b/". A key longer than the path gives an empty string instead of an underflowing
// length.
std::string ConsolidationListingQueue::BucketPrefixOf(const CloudList::TransportRecord& record) {
  // The record's path is the bucket's prefix followed by the key.
  const CLOUDURI uri = parser_.ParseUri(record.path);
  const size_t key = KeyPrefix(uri).size() + uri.name.size();
  return key <= record.path.size() ? record.path.substr(0, record.path.size() - key) : std::string();
}

std::shared_ptr<ConsolidationListingNode> ConsolidationListingQueue::AppendListingNode(const std::string& root) {
  auto node = std::make_shared<ConsolidationListingNode>();
  node->root = root;
  std::lock_guard<std::mutex> lock(queueMutex_);
  nodes_.push_back(node);
  return node;
}

void ConsolidationListingQueue::AppendPage(ConsolidationListingNode& node, Listing page) {
  const int64_t count = static_cast<int64_t>(page.size());
  {
    std::lock_guard<std::mutex> lock(node.mutex);
    // An empty first page leaves both empty, so seeding waits for the first page that has records.
    // After that the records do not run empty again, because a batch taken leaves its directory
    // record behind.
    const bool first = node.records.empty() && node.stack.empty();
    node.records.insert(node.records.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    if (first && !node.records.empty()) {
      // The root's entry is seeded with the root directory itself, so that
      // a first record lying deeper still opens its own directories.
      auto rootRecord = CloudList::MakeTransportRecord(CloudList::kDirectory, node.root, ".", "", 0, 0);
      std::string directory = KeyPrefix(parser_.ParseUri(node.root));
      node.stack.push_back({0, std::move(directory), std::move(rootRecord)});
      node.cursor = 0;
    }
  }
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pending_ += count;
  ++pages_;
  pendingChanged_.notify_all();
}

void ConsolidationListingQueue::MarkComplete(ConsolidationListingNode& node) {
  {
    std::lock_guard<std::mutex> lock(node.mutex);
    node.complete = true;
  }
  std::lock_guard<std::mutex> lock(pendingMutex_);
  // Counts as a page although no record came: the record held back as the last one can now be
  // used, and a consumer in WaitForPage must wake for it.
  ++pages_;
  pendingChanged_.notify_all();
}

bool ConsolidationListingQueue::WaitForRoom() {
  std::unique_lock<std::mutex> lock(pendingMutex_);
  // The wait has an end: the consumer takes a directory only once the
  // listing has passed it, so a directory of more records than the limit
  // would otherwise hold both sides for ever.
  (void)pendingChanged_.wait_for(lock, roomWait_,
                                 [this] { return pending_ <= maxPending_ || consumerEnded_.load(); });
  // A timed-out wait also gives true, so the limit slows the producer but does not cap the count.
  return !consumerEnded_.load();
}

uint64_t ConsolidationListingQueue::WaitForPage(uint64_t seenPages, int timeoutMs) {
  std::unique_lock<std::mutex> lock(pendingMutex_);
  // The caller's count is compared under the lock, so a page appended between its PagesAppended
  // call and this wait ends the wait at once.
  pendingChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return pages_ != seenPages || listingFinished_; });
  return pages_;
}

uint64_t ConsolidationListingQueue::PagesAppended() {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  return pages_;
}

void ConsolidationListingQueue::MarkListingFinished() {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  listingFinished_ = true;
  pendingChanged_.notify_all();
}

bool ConsolidationListingQueue::ListingFinished() {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  return listingFinished_;
}

void ConsolidationListingQueue::MarkConsumerEnded() {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  // Set under the mutex so that a producer between its test and its sleep cannot miss the wake-up.
  consumerEnded_.store(true);
  pendingChanged_.notify_all();
}

int64_t ConsolidationListingQueue::Pending() {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  return pending_;
}

// Extends the innermost open directory until a record outside it turns up or a complete node runs
// out, then removes that directory as a batch. An empty batch can mean that more pages are needed
// or that nothing is left; TakeNextAttributeBatch tells these apart.
AttributeRecordBatch ConsolidationListingQueue::GetNextAttributeRecords(ConsolidationListingNode& node) {
  std::lock_guard<std::mutex> lock(node.mutex);
  AttributeRecordBatch batch;
  if (node.stack.empty() || node.records.empty()) return batch;
  // The last listed record may be followed by more of its directory.
  const size_t limit = node.complete ? node.records.size() : node.records.size() - 1;
  std::string current = node.stack.back().directory;
  bool stopped = false;
  size_t at = node.cursor;
  for (; at < limit; ++at) {
    const std::string directory = DirectoryOf(*node.records[at]);
    if (!StartsWith(directory, current)) {
      stopped = true;
      break;
    }
    // Every level between gets its entry, so a directory known only as a
    // prefix still collects its own sub-directories.
    for (size_t slash = directory.find('/', current.size()); slash != std::string::npos;
         slash = directory.find('/', slash + 1)) {
      // Going from "" to "a/b/" pushes "a/" and then "a/b/", both starting at this record, so the
      // deepest directory is on top and leaves first.
      std::string level = directory.substr(0, slash + 1);
      auto record = CloudList::MakeTransportRecord(CloudList::kDirectory, BucketPrefixOf(*node.records[at]) + level,
                                                   ".", "", 0, 0);
      node.stack.push_back({at, std::move(level), std::move(record)});
    }
    current = directory;
  }
  // Saved before the early return, so the next call goes on from here instead of scanning the same
  // records again.
  node.cursor = at;
  if (!stopped && !node.complete) return batch;  // the innermost directory may still grow
  const size_t end = stopped ? at : node.records.size();

  if (node.stack.back().record == nullptr) {
    std::fputs("Internal error in consolidation [GetNextAttributeRecords]\n", stderr);
    return batch;
  }
  ConsolidationListingNode::DirectoryEntry top = std::move(node.stack.back());
  node.stack.pop_back();
  const std::string hidden = top.directory + HiddenMarker();
  for (size_t i = top.first; i < end; ++i) {
    const auto& record = node.records[i];
    (StartsWith(KeyPrefix(parser_.ParseUri(record->path)), hidden) ? batch.hiddenRecords : batch.records)
        .push_back(record);
  }
  node.records.erase(node.records.begin() + static_cast<std::ptrdiff_t>(top.first),
                     node.records.begin() + static_cast<std::ptrdiff_t>(end));
  // The directory goes on as one entry of its parent; the scan resumes
  // after it and never reads it.
  node.records.insert(node.records.begin() + static_cast<std::ptrdiff_t>(top.first), top.record);
  // Take a/x, a/y and b in a complete node: b at index 2 closes "a/", which began at 0. The batch
  // gets two records, the node keeps "a/" and b, the cursor becomes 1 and points at b, and the
  // count is 2 - 0 - 1 = 1.
  node.cursor = top.first + 1;
  batch.directoryKey = top.record->path;
  batch.recordCount = static_cast<int64_t>(end - top.first) - 1;
  batch.empty = false;
  ++node.taken;
  return batch;
}

AttributeRecordBatch ConsolidationListingQueue::TakeNextAttributeBatch() {
  for (;;) {
    std::shared_ptr<ConsolidationListingNode> node;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (nodes_.empty()) return {};
      node = nodes_.front();
    }
    AttributeRecordBatch batch = GetNextAttributeRecords(*node);
    bool drained = false;
    {
      std::lock_guard<std::mutex> lock(node->mutex);
      // Already true after the root's own batch, so the node goes with its last batch; a complete
      // node that got no record is dropped here too.
      drained = node->complete && node->stack.empty();
    }
    if (drained) {
      std::lock_guard<std::mutex> lock(queueMutex_);
      nodes_.remove(node);
    }
    if (batch.empty) {
      if (drained) continue;
      return batch;
    }
    {
      std::lock_guard<std::mutex> lock(pendingMutex_);
      pending_ -= batch.recordCount;
      pendingChanged_.notify_all();
    }
    return batch;
  }
}

int ListIntoQueue(ListingPageSource& source, const std::string& uri, ConsolidationListingQueue& queue) {
  const std::shared_ptr<ConsolidationListingNode> node = queue.AppendListingNode(uri);
  std::string continuation;
  uint64_t listed = 0;
  for (;;) {
    if (!queue.WaitForRoom()) return 1;
    Listing page;
    bool more = false;
    if (!source.ListPage(uri, continuation, page, more)) return -1;
    listed += page.size();
    queue.AppendPage(*node, std::move(page));
    if (!more) {
      queue.MarkComplete(*node);
      CloudLogPrintf(LOG_TRACE, "Done fetching %s got %lu results. There are %lu records stored in total. ",
                     uri.c_str(), static_cast<unsigned long>(listed), static_cast<unsigned long>(queue.Pending()));
      return 0;
    }
  }
}

}  // namespace consolidation
