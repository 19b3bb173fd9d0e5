// AZUploadFileHandler: the Azure requests of an upload. Every part becomes
// one uncommitted block of the destination blob (Put Block, sent
// asynchronously under the handler's cancellation token, so that Abort
// stops the ones still running); the finish commits the blocks in file
// order with one Put Block List. Nothing opens or aborts a session: the
// upload id is the blob name. A file opened without truncation takes the
// blob's committed blocks over as parts already sent, so only the parts
// the program rewrites go again, and the final list mixes the blob's
// blocks with the new ones. The blob's committed content changes only at
// that final commit, which names the taken-over blocks only on the
// condition that the blob is still the one they were taken from. When
// another writer committed the blob meanwhile, the ranges this upload did
// not write are read from the blob as it is now (zeros past its end),
// staged as new blocks, and the list is committed again: the upload's
// writes overlay the other writer's content, as a rewrite does on the
// other clouds.
//
// Threads and ownership as in CloudUploadFileHandler; the block registry
// (blocks_, usedIds_, partIds_, nextId_, blocksRegistered_) is guarded by
// partListMutex_, which is never held across a request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/az/protocol/AzTypes.h"
#include "upload/CloudUploadFileHandler.h"

class AZClient;
class AZErrorHandler;
namespace tavo::az {
class AzBlobClient;
}

class AZUploadFileHandler final : public CloudUploadFileHandler {
 public:
  // keepContent: opened without O_TRUNC; waitInClose: opened with O_SYNC
  // or O_DSYNC; initialSize: the file's size as the write file knows it.
  // cacheBytes: the upload cache the part sizes are bounded by.
  struct Params {
    std::shared_ptr<AZClient> client;
    std::shared_ptr<UploadTarget> target;
    CLOUDURI uri;
    bool keepContent = false;
    bool waitInClose = false;
    uint64_t initialSize = 0;
    // The write file's defaults; Azure's own bounds (1 to 2000 MiB) are set here.
    UploadChunkSizer::Bounds bounds{1, 2000, 5, 100, 1000};
    std::vector<int> doublingParts;
    std::shared_ptr<SpPathKeys> metadataEntry;
    int openKind = 0;
    uint64_t cacheBytes = 2147483648ULL;
  };
  explicit AZUploadFileHandler(Params params);
  ~AZUploadFileHandler() override;

  int StartChunker(int registryId) override;
  [[nodiscard]] uint64_t GetMaxObjectSize() override;
  // What GetMaxObjectSize of a handler made with params answers, without
  // making the handler (which would ask the service).
  [[nodiscard]] static uint64_t MaxObjectSizeFor(const Params& params);

  // The blocks the final commit would name, in file order (for tests and
  // the log): id and whether it is one of the blob's committed blocks.
  [[nodiscard]] std::vector<tavo::az::BlockListEntry> PlannedBlockList();

 protected:
  void UploadChunk(UploadPart* part) override;
  [[nodiscard]] std::string OpenMultipart() override { return ObjectKey(); }
  [[nodiscard]] int FinalizeUpload() override;
  int CleanRemoteChunks() override;
  void RemovePart(UploadedPartRecord* record) override;
  [[nodiscard]] int64_t ReadPartFromRemote(UploadedPartRecord* record, void* buf, uint64_t offset,
                                           uint64_t length) override;
  [[nodiscard]] bool CanRewriteParts() override { return rewritesParts_; }
  [[nodiscard]] std::unique_ptr<ObjectReader> OpenObjectReader(const CLOUDURI& uri, uint64_t size) override;
  [[nodiscard]] std::shared_ptr<CloudUploadFileHandler> MakeRewriteWriter(const CLOUDURI& uri) override;
  [[nodiscard]] int RemoveObject(const CLOUDURI& uri) override;

 private:
  using IdSet = std::set<std::string, tavo::az::BlockIdLess>;
  struct BlockEntry {
    int32_t partNumber = 0;
    // Bytes of the file the block stands for: a sent part's capacity (the
    // last part's may exceed what was written), an existing block's size.
    uint64_t length = 0;
    std::string id;
    bool committed = false;  // one of the blob's blocks, taken over at the start
    uint64_t bytes = 0;      // what the block holds: the part's extent, an existing block's size
    // The end of the bytes the block puts in the file, when it is at offset.
    [[nodiscard]] uint64_t End(uint64_t offset) const;
  };
  // Whether some range before the last of these blocks is held by none.
  [[nodiscard]] static bool LeavesHole(const std::map<uint64_t, BlockEntry>& planned);

  [[nodiscard]] std::string ObjectKey() const;
  // Takes over the blob's committed blocks as sent parts, when they make
  // up the whole blob; otherwise nothing, and the upload rewrites no part.
  void TakeOverCommittedBlocks();
  // Records the block of a part (existing: one of the blob's blocks, by
  // its id) at offset, holding bytes of its length, and returns its id; ""
  // when no id is free (the upload is then aborted).
  [[nodiscard]] std::string RegisterBlock(int32_t partNumber, uint64_t offset, uint64_t length, uint64_t bytes,
                                          const std::string* existing);
  // A part task's end on the client's completion thread: the finish it
  // may start goes to the pool.
  void PutBlockDone(UploadPart* part);
  [[nodiscard]] bool CommitBlockList();
  // The commit after the planned one was refused because the blob
  // changed: rounds of restaging and a commit conditional on the blob seen
  // in that round.
  [[nodiscard]] bool CommitOverCurrentBlob(tavo::az::AzBlobClient& blob);
  // Stages [offset, offset + length) of the blob as it is now as new
  // blocks whose ids are not in taken (which gains them), appended to list.
  // With ownWritesGone, the bytes the program wrote there go over the
  // blob's; where they are no longer kept it is set and nothing more is
  // staged (false).
  [[nodiscard]] bool RestageRange(tavo::az::AzBlobClient& blob, ObjectReader& reader, uint64_t offset,
                                  uint64_t length, IdSet* taken, std::vector<tavo::az::BlockInfo>* list,
                                  bool* ownWritesGone = nullptr);
  // The first id from nextId_ on that is not in taken, and nextId_ past
  // it; "" when every id of that length is taken. partListMutex_ held.
  [[nodiscard]] std::string TakeFreeIdLocked(const IdSet& taken);
  [[nodiscard]] tavo::az::PutBlockRequest BlockRequest(const std::string& id, const char* data, uint64_t size) const;

  std::shared_ptr<AZClient> client_;
  std::shared_ptr<AZErrorHandler> azError_;  // also errorHandler_
  uint64_t cacheBytes_;  // the upload cache until the handler is registered
  Params rules_;         // what a rewrite's writer is made with
  // The upload began with no content to keep (O_TRUNC, or a new file): its
  // finish commits even an empty list.
  bool startedEmpty_ = false;
  // False when the blob's content could not be taken over block by block:
  // every write then takes the delta path, which keeps that content.
  bool rewritesParts_ = true;
  // The blob's ETag when its blocks were taken over: the commit that names
  // them by id is conditional on it.
  std::string takenOverETag_;

  bool blocksRegistered_ = false;  // a part of this upload was registered
  std::map<uint64_t, BlockEntry> blocks_;  // by file offset: the order of the committed list
  IdSet usedIds_;
  std::map<int32_t, std::string> partIds_;
  std::string nextId_;  // the next candidate id
};
