// The requests and results of the Azure Blob layer, in container, blob,
// range, block and ETag terms only. Plain values owned by the caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/az/protocol/AzCancellation.h"
#include "cloud/http/HttpTypes.h"

namespace tavo::az {

class AzRetryPolicy;

// Metadata names keep the case they were written or listed with.
using Metadata = std::map<std::string, std::string>;

// Options every call takes.
struct CallOptions {
  const AzRetryPolicy* retry = nullptr;  // null: the operation's own policy
  CancellationToken cancel;              // cancelled: the transfer and its retries stop
};

// Write conditions on a blob's ETag ("*" in ifNoneMatch: only if absent).
struct Conditions {
  std::string ifMatch;
  std::string ifNoneMatch;
};

struct ContainerItem {
  std::string name;
  std::string etag;
  Metadata metadata;
  int64_t lastModifiedMs = 0;  // milliseconds since 1970-01-01 UTC
};
struct ListContainersResult {
  std::vector<ContainerItem> containers;
  std::string nextMarker;  // empty: no further page
};

struct ContainerProperties {
  bool exists = false;  // a 404 is an answer here, not an error
  std::string etag;
  Metadata metadata;
  int64_t lastModifiedMs = 0;  // milliseconds since 1970-01-01 UTC
};

struct ListBlobsRequest {
  std::string container;
  std::string prefix;
  std::string delimiter;  // empty: a flat listing
  std::string marker;
  int maxResults = 0;     // 0: the service's page size
  bool includeMetadata = false;
  bool includeUncommitted = false;
};
struct BlobItem {
  std::string name;  // decoded when the service sent it encoded
  uint64_t size = 0;
  std::string etag;
  int64_t lastModifiedMs = 0;  // milliseconds since 1970-01-01 UTC
  std::string blobType;
  Metadata metadata;
};
struct ListBlobsResult {
  std::vector<BlobItem> blobs;
  std::vector<std::string> prefixes;  // BlobPrefix names, ending in the delimiter
  std::string nextMarker;             // empty: no further page
};

struct PutBlobRequest {
  std::string container, blob;
  std::shared_ptr<const http::BodySource> body;  // null: an empty blob
  std::string contentType;
  Metadata metadata;
  Conditions conditions;
};

// The state of the last copy into a blob.
enum class CopyStatus { None, Pending, Success, Aborted, Failed };
CopyStatus ParseCopyStatus(const std::string& text);
const char* CopyStatusName(CopyStatus s);

struct BlobProperties {
  uint64_t size = 0;
  std::string etag;
  int64_t lastModifiedMs = 0;
  std::string contentType;
  std::string blobType;  // "BlockBlob", ...
  Metadata metadata;
  CopyStatus copyStatus = CopyStatus::None;
  std::string copyId;
  std::string copyStatusDescription;
  http::HeaderMap headers;
};

struct GetBlobRequest {
  std::string container, blob;
  uint64_t offset = 0;
  std::optional<uint64_t> length;  // nullopt: to the end of the blob
  http::SinkFactory sink;          // one sink per attempt; null: the body comes back in the result
  Conditions conditions = {};      // ifMatch: only that version of the blob (412 "ConditionNotMet" else)
};
struct GetBlobResult {
  BlobProperties properties;  // the blob's size is the whole blob's, not the range's
  uint64_t bytesReceived = 0;
  std::string body;  // when no sink was given
};

struct CopyBlobRequest {
  std::string container, blob;              // destination
  std::string sourceContainer, sourceBlob;  // in the same account
  Conditions conditions = {};               // on the destination
};
struct CopyBlobResult {
  std::string copyId;
  CopyStatus status = CopyStatus::Pending;
  std::string etag;
};

// Block ids: the Base64 text of an 8-byte counter, low byte first, so every
// id of a blob has the same length ("AAAAAAAAAAA=" is 0).
std::string BlockIdFor(uint64_t counter);
// The counter 0 of an id of length decoded bytes.
std::string ZeroBlockId(size_t length);
// The bytes an id stands for; 0 for text that is not Base64.
size_t BlockIdLength(const std::string& id);
// The id of the next counter of the same length, the low byte first: all
// bytes 255 wrap to zeros, an empty (or undecodable) id stays as it is.
std::string NextBlockId(const std::string& id);
// Counter order of ids: the decoded bytes compared from the last towards
// the first; a shorter id that is a prefix in that reading comes first.
struct BlockIdLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct PutBlockRequest {
  std::string container, blob;
  std::string blockId;  // Base64 text
  std::shared_ptr<const http::BodySource> body;
  std::string contentMd5Base64;  // empty: none sent
};

enum class BlockListType { Committed, Uncommitted, Latest };
struct BlockListEntry {
  BlockListType type = BlockListType::Latest;
  std::string blockId;
};
struct PutBlockListRequest {
  std::string container, blob;
  std::vector<BlockListEntry> blocks;
  std::string contentType;
  Metadata metadata;
  Conditions conditions;
};

enum class BlockListFilter { Committed, Uncommitted, All };
struct BlockInfo {
  std::string blockId;
  uint64_t size = 0;
};
struct BlockList {
  std::vector<BlockInfo> committed;
  std::vector<BlockInfo> uncommitted;
  std::string etag;  // the blob's, when it has committed content
  // The blob's size as the reply states it; unset when it states none.
  std::optional<uint64_t> blobSize;
};

struct DeleteBlobResult {
  bool existed = true;  // false: there was no such blob (BlobNotFound)
};

}  // namespace tavo::az
