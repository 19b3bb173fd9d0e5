#include "upload/AZUploadFileHandler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "cloud/az/client/AZClient.h"
#include "cloud/az/client/AZClientFileOps.h"
#include "cloud/az/protocol/AzBlobClient.h"
#include "cloud/az/read/AZChunk.h"
#include "cloud/client/NamedRetry.h"
#include "cloud/http/Digest.h"
#include "common/CloudLog.h"
#include "common/SyncPoint.h"
#include "metadata/SpPathKeys.h"
#include "upload/ObjectSizeLimit.h"
#include "upload/RangedObjectReader.h"
#include "upload/UpstreamPool.h"

namespace az = tavo::az;

namespace {

constexpr int kCommitAttempts = 32;
constexpr int kInitialDelayMs = 10;
constexpr int kMaxDelayMs = 1000;
constexpr size_t kNewBlobIdBytes = 8;
// Rounds of the commit over a blob another writer changed: each reads the
// blob anew, so only a blob that changes again within every round fails.
constexpr int kCommitOverRounds = 4;
// The largest block a range read from the blob is staged in: a taken-over
// block may be far larger than the memory one read should take.
constexpr uint64_t kRestageBytes = 16ULL * 1024 * 1024;

UploadChunkSizer MakeSizer(const AZUploadFileHandler::Params& params) {
  UploadChunkSizer::Bounds bounds = params.bounds;
  bounds.cloudMinMiB = 1;
  bounds.cloudMaxMiB = 2000;
  Credentials settings = params.client ? params.client->credentials : Credentials{};
  return UploadChunkSizer(settings, bounds, params.doublingParts, params.cacheBytes);
}

// The named loops are the only retries of these steps: the layer makes
// one attempt per step.
az::CallOptions Once() {
  az::CallOptions options;
  options.retry = &az::NoRetry::Instance();
  return options;
}

// Receives a ranged Get Blob into caller memory; a retry starts over.
class MemorySink final : public tavo::http::ResponseSink {
 public:
  MemorySink(char* buf, uint64_t capacity) : buf_(buf), capacity_(capacity) {}
  bool Write(const char* data, size_t len) override {
    if (len > capacity_ - used_) return false;  // more than the range asked for
    memcpy(buf_ + used_, data, len);
    used_ += len;
    return true;
  }

 private:
  char* buf_;
  uint64_t capacity_;
  uint64_t used_ = 0;
};

// Reads length bytes at offset of the blob into buf: the bytes read, or -1.
// blobSize receives the blob's size on a reply with a body; failedStatus
// the HTTP status of a failed one (0 when none came).
int64_t ReadBlobRange(az::AzBlobClient& blob, const std::string& container, const std::string& key, void* buf,
                      uint64_t offset, uint64_t length, std::string* why, uint64_t* blobSize, long* failedStatus) {
  az::GetBlobRequest request;
  request.container = container;
  request.blob = key;
  request.offset = offset;
  request.length = length;
  char* out = static_cast<char*>(buf);
  request.sink = [out, length] { return std::make_unique<MemorySink>(out, length); };
  az::AzOutcome<az::GetBlobResult> got = blob.GetBlob(request);
  if (!got.ok()) {
    *why = got.error().Describe();
    *failedStatus = got.error().httpStatus;
    return -1;
  }
  *blobSize = got.value().properties.size;
  return static_cast<int64_t>(got.value().bytesReceived);
}

// Sends a block list, retrying what the service did not answer (an
// attempt may have landed all the same).
az::AzOutcome<az::AzDone> SendBlockList(az::AzBlobClient& blob, const az::PutBlockListRequest& request) {
  using Outcome = az::AzOutcome<az::AzDone>;
  return RunNamedRetry(
      "AZUploadFileHandler::FinalizeUpload::upload_block_list", kCommitAttempts, kInitialDelayMs, kMaxDelayMs,
      [&] { return blob.PutBlockList(request, Once()); },
      // A list the service refuses (a block gone, a condition not met) stays refused.
      [](const Outcome& o) { return o.ok() || !o.error().retryable; });
}

// The service's answer that a conditional commit found the blob changed
// (or gone, or there when it was not).
bool BlobChanged(const az::AzError& error) {
  return error.httpStatus == 412 || error.httpStatus == 409 || (error.IsNotFound() && error.code == "BlobNotFound");
}

bool SameBlocks(const std::vector<az::BlockInfo>& a, const std::vector<az::BlockInfo>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const az::BlockInfo& x, const az::BlockInfo& y) {
    return x.blockId == y.blockId && x.size == y.size;
  });
}

}  // namespace

uint64_t AZUploadFileHandler::BlockEntry::End(uint64_t offset) const { return offset + (committed ? length : bytes); }

bool AZUploadFileHandler::LeavesHole(const std::map<uint64_t, BlockEntry>& planned) {
  uint64_t covered = 0;
  for (const auto& [offset, entry] : planned) {
    if (entry.length == 0) continue;
    if (offset > covered) return true;
    covered = std::max(covered, entry.End(offset));
  }
  return false;
}

AZUploadFileHandler::AZUploadFileHandler(Params params)
    : CloudUploadFileHandler(params.metadataEntry, params.openKind, params.uri, params.target),
      client_(params.client),
      azError_(std::make_shared<AZErrorHandler>()),
      cacheBytes_(params.cacheBytes),
      rules_(params) {
  rules_.metadataEntry = nullptr;
  errorHandler_ = azError_;  // its error also cancels the running put blocks
  keepContent_ = params.keepContent;
  startedEmpty_ = !params.keepContent;
  waitInClose_ = params.waitInClose;
  fileEnd_ = fileSize_ = params.keepContent ? params.initialSize : 0;
  sizer_ = std::make_unique<UploadChunkSizer>(MakeSizer(params));
  partSize_ = sizer_->StartSize();
  nextId_ = az::ZeroBlockId(kNewBlobIdBytes);
  if (params.initialSize != 0 && params.keepContent) TakeOverCommittedBlocks();
}

AZUploadFileHandler::~AZUploadFileHandler() {
  bool neverClosed = !closed_;
  StopForDestruction();
  if (neverClosed && UploadIdNotNull()) (void)CleanRemoteChunks();
}

std::string AZUploadFileHandler::ObjectKey() const { return AzObjectKey(uri_); }

int AZUploadFileHandler::StartChunker(int registryId) { return StartChunkerThread("az_chunker", registryId); }

void AZUploadFileHandler::TakeOverCommittedBlocks() {
  std::shared_ptr<az::AzBlobClient> blob = client_ ? client_->GetContainer(false) : nullptr;
  if (!blob) {
    CloudLogPrintf(LOG_ERROR, "Failed to fetch initial block list, cancelling transfer");
    errno = EIO;
    Abort();
    return;
  }
  az::AzOutcome<az::BlockList> listed = blob->GetBlockList(client_->container, ObjectKey(), az::BlockListFilter::Committed);
  // Without the list (or its size) nothing says where the blob's bytes lie:
  // the upload rewrites no part, and its writes go the delta way, which
  // keeps the content.
  rewritesParts_ = false;
  if (!listed.ok()) {
    CloudLogPrintf(LOG_DEBUG, "No block list of %s (%s): its writes are merged", key_.c_str(),
                   listed.error().Describe().c_str());
    return;
  }
  az::BlockList& list = listed.value();
  if (!list.blobSize) {
    az::AzOutcome<az::BlobProperties> properties = blob->GetBlobProperties(client_->container, ObjectKey());
    if (properties.ok()) list.blobSize = properties.value().size;
  }
  uint64_t total = 0;
  for (const az::BlockInfo& block : list.committed) total += block.size;
  // A blob written whole (Put Blob) has no blocks to take over.
  if (!list.blobSize || *list.blobSize != total) {
    CloudLogPrintf(LOG_DEBUG, "The blocks of %s do not make up the blob (%llu of %llu bytes): its writes are merged",
                   key_.c_str(), static_cast<unsigned long long>(total),
                   static_cast<unsigned long long>(list.blobSize.value_or(0)));
    return;
  }
  rewritesParts_ = true;
  takenOverETag_ = list.etag;
  uint64_t offset = 0;
  for (const az::BlockInfo& block : list.committed) {
    if (block.size == 0) continue;  // holds no byte; it would share the next block's offset
    int32_t partNumber = 0;
    {
      std::lock_guard<std::mutex> lock(partsMutex_);
      partNumber = nextPartNumber_++;
    }
    AddUploadedPartRecord(partNumber, offset, block.size, true);
    (void)RegisterBlock(partNumber, offset, block.size, block.size, &block.blockId);
    offset += block.size;
  }
  if (!list.committed.empty()) {
    size_t length = az::BlockIdLength(list.committed.back().blockId);
    nextId_ = az::ZeroBlockId(length != 0 ? length : kNewBlobIdBytes);
  }
}

std::string AZUploadFileHandler::RegisterBlock(int32_t partNumber, uint64_t offset, uint64_t length, uint64_t bytes,
                                               const std::string* existing) {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(partListMutex_);
    if (existing) {
      id = *existing;
      blocks_.emplace(offset, BlockEntry{partNumber, length, id, true, bytes});
    } else {
      blocksRegistered_ = true;
      id = TakeFreeIdLocked(usedIds_);
      // The newest block at an offset holds the newest bytes.
      if (!id.empty()) blocks_.insert_or_assign(offset, BlockEntry{partNumber, length, id, false, bytes});
    }
    if (!id.empty()) {
      usedIds_.insert(id);
      partIds_[partNumber] = id;
    }
  }
  if (id.empty()) {
    CloudLogPrintf(LOG_ERROR, "Failed to find available eTag");
    errno = EIO;
    Abort();
  }
  return id;
}

std::string AZUploadFileHandler::TakeFreeIdLocked(const IdSet& taken) {
  // The ids taken from the candidate on mostly form a run; the first id
  // past it is free. Back at the start, every id of this length is taken.
  const std::string start = nextId_;
  size_t steps = 0;
  while (taken.count(nextId_) != 0) {
    nextId_ = az::NextBlockId(nextId_);
    if (nextId_ == start || ++steps > taken.size()) {
      nextId_ = start;
      return "";
    }
  }
  std::string id = nextId_;
  nextId_ = az::NextBlockId(nextId_);
  return id;
}

void AZUploadFileHandler::RemovePart(UploadedPartRecord* record) {
  std::lock_guard<std::mutex> lock(partListMutex_);
  CloudLogPrintf(LOG_TRACE, "Removing part %d / %s", record->partNumber, key_.c_str());
  blocks_.erase(record->offset);
  usedIds_.erase(partIds_[record->partNumber]);
}

std::vector<az::BlockListEntry> AZUploadFileHandler::PlannedBlockList() {
  std::lock_guard<std::mutex> lock(partListMutex_);
  std::vector<az::BlockListEntry> list;
  for (const auto& [offset, entry] : blocks_) {
    if (entry.length == 0) continue;
    list.push_back({entry.committed ? az::BlockListType::Committed : az::BlockListType::Latest, entry.id});
  }
  return list;
}

void AZUploadFileHandler::UploadChunk(UploadPart* part) {
  if (errorHandler_->HasError()) {
    CloudLogPrintf(LOG_DEBUG, "Skipping upload of part %d for %s (already cancelled)", part->partNumber,
                   key_.c_str());
    ReleasePart(part, true);
    PartTaskDone();
    return;
  }
  std::shared_ptr<az::AzBlobClient> blob = client_ ? client_->GetContainer(false) : nullptr;
  if (!blob) {
    CloudLogPrintf(LOG_ERROR, "UploadChunk: Failed to Initialize Blob");
    errno = EIO;
    Abort();
    ReleasePart(part, true);
    PartTaskDone();
    return;
  }
  std::string id = RegisterBlock(part->partNumber, part->offset, part->capacity, part->extent, nullptr);
  if (id.empty()) {
    ReleasePart(part, true);
    PartTaskDone();
    return;
  }
  az::PutBlockRequest request = BlockRequest(id, part->data, part->extent);
  az::CallOptions options;
  options.retry = &az::PutBlockRetry();
  options.cancel = azError_->GetToken();
  CloudLogPrintf(LOG_TRACE, "[started] Put Block %s of %s / %d [%llu:%llu]", id.c_str(), key_.c_str(),
                 part->partNumber, static_cast<unsigned long long>(part->offset),
                 static_cast<unsigned long long>(part->offset + part->extent));
  // The pool's thread is free again at once; the reply comes on one of the
  // client's threads.
  blob->PutBlockAsync(std::move(request), options, [this, part](az::AzOutcome<az::AzDone> outcome) {
    // A put block cancelled by Abort adds no second message.
    if (!outcome.ok() && !errorHandler_->HasError()) {
      CloudLogPrintf(LOG_ERROR, "UploadChunk: %s", outcome.error().Describe().c_str());
      errno = EIO;
      Abort();
    }
    PutBlockDone(part);
  });
}

az::PutBlockRequest AZUploadFileHandler::BlockRequest(const std::string& id, const char* data, uint64_t size) const {
  az::PutBlockRequest request;
  request.container = client_->container;
  request.blob = ObjectKey();
  request.blockId = id;
  request.body = std::make_shared<tavo::http::BufferBody>(data, size);
  // Over plain http (loopback only: the layer refuses any other host) the
  // digest stands in for the integrity TLS would give.
  if (!client_->UsesHttps())
    request.contentMd5Base64 = tavo::http::Base64Encode(tavo::http::Md5(std::string_view(data, size)));
  return request;
}

void AZUploadFileHandler::PutBlockDone(UploadPart* part) {
  ReleasePart(part, true);
  tavo::SyncPoint("AZUploadFileHandler::PutBlockDone");
  {
    std::lock_guard<std::mutex> lock(slotMutex_);
    --runningUploads_;
    slotFreed_.notify_all();
  }
  // Not on the client's thread: the finish commits and may merge, which
  // waits for put blocks whose replies need those threads.
  FinishClose(true);
}

bool AZUploadFileHandler::CommitBlockList() {
  std::shared_ptr<az::AzBlobClient> blob = client_ ? client_->GetContainer(false) : nullptr;
  if (!blob) {
    CloudLogPrintf(LOG_ERROR, "FinalizeUpload: %s %s", uri_.name.c_str(), "no container");
    return false;
  }
  bool hole = false;
  {
    std::lock_guard<std::mutex> lock(partListMutex_);
    hole = !takenOverETag_.empty() && LeavesHole(blocks_);
  }
  if (hole) {
    // A block list has no offsets: a block past a hole would land where
    // the hole begins, and every byte after it would move. The hole is
    // filled from the blob as it is now.
    CloudLogPrintf(LOG_DEBUG, "The blocks of %s leave a hole: committing over the blob as it is now", key_.c_str());
    return CommitOverCurrentBlob(*blob);
  }
  az::PutBlockListRequest request;
  request.container = client_->container;
  request.blob = ObjectKey();
  request.blocks = PlannedBlockList();
  // The taken-over blocks are named by id, and another writer's blocks may
  // carry the same ids: only the blob they were taken from still has them.
  request.conditions.ifMatch = takenOverETag_;
  CloudLogPrintf(LOG_TRACE, "[upload:%s] Committing %lu blocks", key_.c_str(),
                 static_cast<unsigned long>(request.blocks.size()));
  az::AzOutcome<az::AzDone> outcome = SendBlockList(*blob, request);
  if (!outcome.ok() && !takenOverETag_.empty() && BlobChanged(outcome.error())) {
    CloudLogPrintf(LOG_DEBUG, "%s changed since its blocks were taken over: committing over it as it is now",
                   key_.c_str());
    return CommitOverCurrentBlob(*blob);
  }
  if (!outcome.ok()) {
    CloudLogPrintf(LOG_ERROR, "FinalizeUpload: %s %s", uri_.name.c_str(), outcome.error().Describe().c_str());
    return false;
  }
  if (metadataEntry_) (void)metadataEntry_->UpdateETag(outcome.value().etag);
  return true;
}

bool AZUploadFileHandler::CommitOverCurrentBlob(az::AzBlobClient& blob) {
  std::map<uint64_t, BlockEntry> planned;
  {
    std::lock_guard<std::mutex> lock(partListMutex_);
    planned = blocks_;
  }
  // The blocks of the refused commit, which may have landed at an attempt
  // whose reply was lost.
  std::vector<az::BlockInfo> lastSent;
  for (const auto& [offset, entry] : planned)
    if (entry.length != 0) lastSent.push_back({entry.id, entry.bytes});
  const uint64_t plannedEnd = planned.empty() ? 0 : planned.rbegin()->first + planned.rbegin()->second.length;
  for (int round = 0; round < kCommitOverRounds; ++round) {
    // The commit's condition is the blob as it was before its block lists
    // were read: a change after that fails it, and the next round reads
    // anew. (A name with only staged blocks answers a block list with an
    // ETag, but is no blob a commit could be conditional on.)
    az::AzOutcome<az::BlobProperties> properties = blob.GetBlobProperties(client_->container, ObjectKey());
    az::AzOutcome<az::BlockList> listed = blob.GetBlockList(client_->container, ObjectKey(), az::BlockListFilter::All);
    const az::AzError* failed = !properties.ok() && !properties.error().IsNotFound() ? &properties.error()
                                : !listed.ok() && !listed.error().IsNotFound()       ? &listed.error()
                                                                                     : nullptr;
    if (failed) {
      CloudLogPrintf(LOG_ERROR, "FinalizeUpload: %s %s", uri_.name.c_str(), failed->Describe().c_str());
      return false;
    }
    // A blob removed meanwhile has no blocks, and reads as empty.
    const std::string etag = properties.ok() ? properties.value().etag : "";
    const az::BlockList now = listed.ok() ? listed.value() : az::BlockList{};
    std::map<std::string, uint64_t, az::BlockIdLess> staged;  // id to size
    IdSet taken;
    for (const az::BlockInfo& block : now.uncommitted) {
      staged[block.blockId] = block.size;
      taken.insert(block.blockId);
    }
    for (const az::BlockInfo& block : now.committed) taken.insert(block.blockId);
    {
      std::lock_guard<std::mutex> lock(partListMutex_);
      taken.insert(usedIds_.begin(), usedIds_.end());
    }

    // Staged at the size sent (a block of another size under the id is
    // another writer's).
    bool ownBlocksStaged = true;
    for (const auto& [offset, entry] : planned) {
      if (entry.committed || entry.length == 0) continue;
      auto found = staged.find(entry.id);
      ownBlocksStaged = ownBlocksStaged && found != staged.end() && found->second == entry.bytes;
    }
    // This upload's own commit, sent again after its reply was lost (the
    // transport resends a request that got none): the blob holds the very
    // blocks, ids and sizes.
    if (!ownBlocksStaged && SameBlocks(now.committed, lastSent)) return true;

    // Each block this upload sent is staged anew as the blob is now under
    // the bytes the program wrote there, which are still in the part
    // buffers: a sent block also holds the old content around those
    // writes, and committing it would undo the other writer's changes
    // there (a database whose pages two processes write in turn loses the
    // pages of the one that committed first). Where those bytes are gone,
    // the block goes as it was sent, when it is still staged.
    //
    // A block list has no offsets, so the list covers the file without a
    // hole: a range no planned block holds (the other writer's append past
    // the blob this upload took over, before this upload's own append) and
    // the blob's bytes past the last planned block are staged from the
    // blob as it is now. Left out, the blocks after the hole would land
    // where it begins, and the other writer's bytes there would be lost.
    const uint64_t blobSize = properties.ok() ? properties.value().size : 0;
    std::unique_ptr<ObjectReader> reader = OpenObjectReader(uri_, std::max(plannedEnd, blobSize));
    if (!reader) return false;
    std::vector<az::BlockInfo> sent;
    bool sentAsIs = false;
    uint64_t covered = 0;
    for (const auto& [offset, entry] : planned) {
      if (entry.length == 0) continue;
      if (offset > covered && !RestageRange(blob, *reader, covered, offset - covered, &taken, &sent)) return false;
      covered = std::max(covered, entry.End(offset));
      if (entry.committed) {
        if (!RestageRange(blob, *reader, offset, entry.length, &taken, &sent)) return false;
        continue;
      }
      const size_t before = sent.size();
      bool ownWritesGone = false;
      if (RestageRange(blob, *reader, offset, entry.bytes, &taken, &sent, &ownWritesGone)) continue;
      if (!ownWritesGone) return false;
      sent.resize(before);
      sent.push_back({entry.id, entry.bytes});
      sentAsIs = true;
    }
    if (blobSize > covered && !RestageRange(blob, *reader, covered, blobSize - covered, &taken, &sent)) return false;
    if (sentAsIs && !ownBlocksStaged) {
      // A commit drops the blob's staged blocks: another writer's dropped
      // this upload's (or its own Put Block replaced one).
      CloudLogPrintf(LOG_ERROR, "FinalizeUpload: another writer wrote %s while this upload ran, and the blocks "
                     "this upload had sent are gone or replaced", uri_.name.c_str());
      return false;
    }

    az::PutBlockListRequest request;
    request.container = client_->container;
    request.blob = ObjectKey();
    // Named as staged: one of the other writer's committed blocks may have the id.
    for (const az::BlockInfo& block : sent) request.blocks.push_back({az::BlockListType::Uncommitted, block.blockId});
    // The blob seen in this round, or none when it was gone.
    request.conditions = etag.empty() ? az::Conditions{"", "*"} : az::Conditions{etag, ""};
    tavo::SyncPoint("AZUploadFileHandler::CommitOverCurrentBlob");
    az::AzOutcome<az::AzDone> outcome = SendBlockList(blob, request);
    if (outcome.ok()) {
      if (metadataEntry_) (void)metadataEntry_->UpdateETag(outcome.value().etag);
      return true;
    }
    if (!BlobChanged(outcome.error())) {
      CloudLogPrintf(LOG_ERROR, "FinalizeUpload: %s %s", uri_.name.c_str(), outcome.error().Describe().c_str());
      return false;
    }
    lastSent = std::move(sent);
  }
  CloudLogPrintf(LOG_ERROR, "FinalizeUpload: %s kept changing under this upload's commit (%d rounds)",
                 uri_.name.c_str(), kCommitOverRounds);
  return false;
}

bool AZUploadFileHandler::RestageRange(az::AzBlobClient& blob, ObjectReader& reader, uint64_t offset,
                                       uint64_t length, IdSet* taken, std::vector<az::BlockInfo>* list,
                                       bool* ownWritesGone) {
  std::string bytes;
  for (uint64_t at = offset; at < offset + length; at += bytes.size()) {
    bytes.resize(std::min(kRestageBytes, offset + length - at));
    if (reader.ReadAt(bytes.data(), bytes.size(), at) != static_cast<int64_t>(bytes.size())) return false;
    if (ownWritesGone && !OverlayOwnWrites(bytes.data(), at, bytes.size())) {
      *ownWritesGone = true;
      return false;
    }
    std::string id;
    {
      std::lock_guard<std::mutex> lock(partListMutex_);
      id = TakeFreeIdLocked(*taken);
    }
    if (id.empty()) {
      CloudLogPrintf(LOG_ERROR, "FinalizeUpload: no block id of %s is free", uri_.name.c_str());
      return false;
    }
    taken->insert(id);
    az::CallOptions options;
    options.retry = &az::PutBlockRetry();
    options.cancel = azError_->GetToken();
    az::AzOutcome<az::AzDone> put = blob.PutBlock(BlockRequest(id, bytes.data(), bytes.size()), options);
    if (!put.ok()) {
      CloudLogPrintf(LOG_ERROR, "FinalizeUpload: Put Block of %s: %s", uri_.name.c_str(),
                     put.error().Describe().c_str());
      return false;
    }
    list->push_back({id, bytes.size()});
  }
  return true;
}

int AZUploadFileHandler::FinalizeUpload() {
  bool commit = false;
  {
    std::lock_guard<std::mutex> lock(partListMutex_);
    // An upload that kept the blob and sent nothing leaves it as it is; one
    // that began empty makes the blob empty even without a block.
    commit = blocksRegistered_ || startedEmpty_;
  }
  if (commit && !CommitBlockList()) {
    // The failure is the upload's, so a close that waited hears of it. No
    // merge: it would rebuild the old blob with this upload's changes.
    Abort();
    errno = EIO;
    return -1;
  }
  return MergeOrAbort();
}

int AZUploadFileHandler::CleanRemoteChunks() {
  // Uncommitted blocks go with the service's own clean-up; only the delta
  // file is this upload's to remove, while the handler is still whole.
  std::lock_guard<std::recursive_mutex> guard(writeMutex_);
  deltaFile_.reset();
  return 0;
}

int64_t AZUploadFileHandler::ReadPartFromRemote(UploadedPartRecord* record, void* buf, uint64_t offset,
                                                uint64_t length) {
  std::optional<uint64_t> start;
  BlockEntry target;
  {
    std::lock_guard<std::mutex> lock(partListMutex_);
    for (const auto& [key, entry] : blocks_)
      if (key <= offset && offset < key + entry.length) {
        start = key;
        target = entry;
      }
  }
  if (!start) {
    CloudLogPrintf(LOG_ERROR, "ReadPartFromRemote: Original block not found - %d", record->partNumber);
    errno = EIO;
    Abort();
    return -1;
  }
  if (!target.committed) {
    // Its bytes are in no committed blob yet, and committing a list early
    // would show readers of the blob a scrambled file: the caller goes the
    // delta way, or flushes before it reads.
    CloudLogPrintf(LOG_DEBUG, "ReadPartFromRemote: part %d of %s is not committed yet", record->partNumber,
                   key_.c_str());
    return -1;
  }
  // The bytes come from the blob as it is now (zeros past its end): when
  // another writer committed it meanwhile, they are that writer's, which
  // this upload's writes overlay, and the commit, conditional on the blob
  // the blocks were taken from, then goes over the changed blob.
  uint64_t n = std::min(*start + target.length - offset, length);
  std::unique_ptr<ObjectReader> reader = OpenObjectReader(uri_, offset + n);
  int64_t got = reader ? reader->ReadAt(buf, n, offset) : -1;
  if (got != static_cast<int64_t>(n)) {
    CloudLogPrintf(LOG_ERROR, "ReadPartFromRemote: part %d of %s could not be read back", record->partNumber,
                   key_.c_str());
    errno = EIO;
    Abort();
    return -1;
  }
  return got;
}

std::unique_ptr<ObjectReader> AZUploadFileHandler::OpenObjectReader(const CLOUDURI& uri, uint64_t size) {
  if (!client_) return nullptr;
  std::string key = AzObjectKey(uri);
  auto read = [client = client_, key](void* buf, uint64_t length, uint64_t offset) -> int64_t {
    std::shared_ptr<az::AzBlobClient> blob = client->GetContainer(false);
    if (!blob) return -1;
    std::string why;
    uint64_t blobSize = 0;
    long failedStatus = 0;
    int64_t got = ReadBlobRange(*blob, client->container, key, buf, offset, length, &why, &blobSize, &failedStatus);
    if (got < 0) {
      got = RangedObjectReader::FailedReplyBytes(failedStatus);
      if (got < 0) CloudLogPrintf(LOG_ERROR, "Get Blob of %s for a rewrite failed: %s", key.c_str(), why.c_str());
      return got;
    }
    // Short only where the blob now ends, else a body cut short.
    if (static_cast<uint64_t>(got) == length || blobSize == offset + static_cast<uint64_t>(got)) return got;
    return -1;
  };
  return std::make_unique<RangedObjectReader>(key, size, std::move(read));
}

std::shared_ptr<CloudUploadFileHandler> AZUploadFileHandler::MakeRewriteWriter(const CLOUDURI& uri) {
  Params params = rules_;
  params.uri = uri;
  params.keepContent = false;
  params.waitInClose = true;
  params.initialSize = 0;
  params.metadataEntry = nullptr;  // the rewritten file's entry is this upload's
  params.openKind = 7;
  if (pool_) params.cacheBytes = pool_->CacheBytes();
  auto writer = std::make_shared<AZUploadFileHandler>(params);
  writer->writeWindow_ = false;
  return writer;
}

int AZUploadFileHandler::RemoveObject(const CLOUDURI& uri) {
  std::shared_ptr<az::AzBlobClient> blob = client_ ? client_->GetContainer(false) : nullptr;
  if (!blob) return -1;
  return blob->DeleteBlob(client_->container, AzObjectKey(uri), Once()).ok() ? 0 : -1;
}

uint64_t AZUploadFileHandler::GetMaxObjectSize() {
  return LargestObjectSize(*sizer_, pool_ ? pool_->CacheBytes() : cacheBytes_, kAzurePartLimit, kAzureByteLimit);
}

uint64_t AZUploadFileHandler::MaxObjectSizeFor(const Params& params) {
  return LargestObjectSize(MakeSizer(params), params.cacheBytes, kAzurePartLimit, kAzureByteLimit);
}
