// S3ClientParallelList: the key ranges of a parallel S3 listing and the
// task that lists one of them. A directory's entries after its first page
// are split by the first byte of their names (relative to the listed
// prefix): the first page's continuation up to the next character, one
// range per character up to "y", and one range for "z" and every byte
// above it, non-ASCII names included. Each task appends only to its own
// vector; the state word is shared, and a failed page sets it to kFailed,
// which stops every other range at its next page.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/client/TransportRecord.h"
#include "cloud/s3/client/S3ClientListing.h"
#include "cloud/s3/client/S3ListingPage.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"

struct ListRange {
  std::string prefix;      // replaces the template's Prefix when not empty
  std::string startAfter;  // sent on the range's first page when no token is given
  std::string token;       // the range continues a listing
  S3NameWindow window;     // the entry names the range owns
};

// The ranges that list what follows the first page of the directory with
// key prefix `prefix`, whose last entry's name is startKey (or empty) and
// whose next token is `token`, in key order.
[[nodiscard]] std::vector<ListRange> PlanListRanges(const std::string& prefix, const std::string& startKey,
                                                    const std::string& token);

// What every range of one listing shares; read-only while tasks run.
struct RangeListing {
  std::shared_ptr<tavo::s3::S3ProtocolClient> sdk;
  tavo::s3::CallOptions options;
  tavo::s3::ListObjectsV2Request request;  // the template every page copies
  const ListInfo* info = nullptr;
  std::atomic<int>* failedErrno = nullptr;  // the errno of the first failed page
};

// One page of a range: appends its records and replaces token with the
// next one, empty when the range is finished. 0, or -1 with errno.
int S3ListRangePage(const RangeListing& listing, const ListRange& range, CloudList::RecordList& records,
                    std::string& token);

// The body of one range's task: page after page while the state word is
// kRunning. A failed page moves the state to kFailed (when nothing else
// did first) and keeps its errno in listing.failedErrno.
void S3ListRange(std::atomic<uint32_t>& state, const RangeListing& listing, const ListRange& range,
                 CloudList::RecordList& records);
