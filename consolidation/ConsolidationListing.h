// The flat listing of a consolidation pass: one producer lists a whole
// tree in key order and appends it page by page to a listing node; the
// consumer cuts it, as it arrives, into one batch per directory (children
// before their parent), each batch keyed by its directory and carrying the
// records of the directory's hidden folder apart. A sub-directory leaves
// its batch as one directory record in its parent's batch.
// Locks: the queue mutex around the node list, each node's mutex for its
// records, the pending mutex for the count; the consumer never holds two.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/client/CloudClientManager.h"
#include "consolidation/PayloadParts.h"

namespace consolidation {

// Records a producer may get ahead of the consumer before it waits, and
// the longest it waits for room before each page.
constexpr uint64_t kMaxPendingRecords = 99999999;
constexpr std::chrono::milliseconds kMaxRoomWait{5000};

struct AttributeRecordBatch {
  Listing records;
  Listing hiddenRecords;
  std::string directoryKey;
  int64_t recordCount = 0;  // net records that left the node
  bool empty = true;
};

struct ConsolidationListingNode {
  struct DirectoryEntry {
    size_t first = 0;        // index of the directory's first record
    std::string directory;   // its key path, ending in "/"; "" for the bucket root
    std::shared_ptr<CloudList::TransportRecord> record;
  };

  std::mutex mutex;  // guards everything below
  Listing records;
  std::vector<DirectoryEntry> stack;
  size_t cursor = 0;
  bool complete = false;
  uint64_t taken = 0;
  std::string root;
};

class ConsolidationListingQueue {
 public:
  // `maxPending`: the records the producer may get ahead before it
  // waits; `roomWait`: the longest it waits before a page.
  explicit ConsolidationListingQueue(IParseUri& parser, uint64_t maxPending = kMaxPendingRecords,
                                     std::chrono::milliseconds roomWait = kMaxRoomWait)
      : parser_(parser), maxPending_(static_cast<int64_t>(maxPending)), roomWait_(roomWait) {}

  // An empty node for one listing of `root`, appended under the queue mutex.
  std::shared_ptr<ConsolidationListingNode> AppendListingNode(const std::string& root);
  // The producer's side: appends a page in key order (the first page also
  // seeds the root's directory entry), or marks the node complete.
  void AppendPage(ConsolidationListingNode& node, Listing page);
  void MarkComplete(ConsolidationListingNode& node);
  // Waits while the consumer is far behind, at most `roomWait`; false once
  // it has ended, so the producer stops listing.
  bool WaitForRoom();

  // The consumer's side.
  [[nodiscard]] AttributeRecordBatch TakeNextAttributeBatch();
  [[nodiscard]] AttributeRecordBatch GetNextAttributeRecords(ConsolidationListingNode& node);
  // Waits until a page arrives after `seenPages`, the listing ends or
  // `timeoutMs` pass; returns the page count then.
  uint64_t WaitForPage(uint64_t seenPages, int timeoutMs);
  [[nodiscard]] uint64_t PagesAppended();
  void MarkListingFinished();
  [[nodiscard]] bool ListingFinished();
  void MarkConsumerEnded();
  [[nodiscard]] bool ConsumerEnded() const { return consumerEnded_.load(); }
  [[nodiscard]] int64_t Pending();

 private:
  std::string DirectoryOf(const CloudList::TransportRecord& record);
  std::string BucketPrefixOf(const CloudList::TransportRecord& record);

  IParseUri& parser_;
  const int64_t maxPending_;
  const std::chrono::milliseconds roomWait_;
  std::mutex queueMutex_;
  std::list<std::shared_ptr<ConsolidationListingNode>> nodes_;
  std::mutex pendingMutex_;
  std::condition_variable pendingChanged_;
  int64_t pending_ = 0;
  uint64_t pages_ = 0;
  bool listingFinished_ = false;
  std::atomic<bool> consumerEnded_{false};
};

// Pages of a flat listing of everything below a URI, in key order.
class ListingPageSource {
 public:
  virtual ~ListingPageSource() = default;
  // The next page after `continuation` (empty for the first), which it
  // updates; `more` false on the last page. False when the page failed.
  virtual bool ListPage(const std::string& uri, std::string& continuation, Listing& page, bool& more) = 0;
};

// Lists `uri` into a new node of the queue page by page: 0 when the
// listing ended, 1 when the consumer ended first (the rest is not
// listed), -1 when a page failed (the node stays incomplete, so the
// directories it had not finished never reach the consumer).
int ListIntoQueue(ListingPageSource& source, const std::string& uri, ConsolidationListingQueue& queue);

}  // namespace consolidation
