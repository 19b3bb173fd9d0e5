// RandomReader<Client>: the direct path of the readers. Every request
// becomes exactly one chunk covering exactly the bytes asked for, filled
// from the disk cache or the cloud (no cold cache: the reader keeps no
// chunk, so a second read of the same range is spared only by the disk
// cache), copied out (or, for ReadInto, received in the caller's buffer
// itself), and then stored in the object's disk cache.
//
// Its error flag is shared by all its chunks: once a fetch fails or
// SetError is called, later requests fail. Any number of threads may read
// at once; each read has its own chunk.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>

#include "common/CloudLog.h"
#include "common/ThreadPool.h"
#include "readers/CacheTiers.h"
#include "readers/ReaderCloud.h"

template <class Client>
class RandomReader {
 public:
  RandomReader(std::shared_ptr<Client>& client, const RemoteObjectInfo& info, uint64_t threads)
      : client_(&client),
        errorHandler_(ReaderCloud<Client>::MakeErrorHandler()),
        objectInfo_(info),
        poolThreads_(threads) {
    // Only a cloud whose fill runs asynchronously queues work on the pool;
    // it has one worker and bounds the downloads in flight instead.
    pool_ = ReaderCloud<Client>::MakePool(ReaderCloud<Client>::kRandomPool,
                                          ReaderCloud<Client>::kAsyncFill ? 1 : static_cast<int64_t>(threads));
  }
  ~RandomReader() { SetError(); }
  RandomReader(const RandomReader&) = delete;
  RandomReader& operator=(const RandomReader&) = delete;

  // length bytes at offset, or the chunk's negative result when a read of
  // it fails. blocking waits for the bytes; a read that must not block
  // still waits where the fill runs on the pool, since the bytes cannot be
  // there yet when it returns.
  int64_t Read(char* buffer, uint64_t offset, uint64_t length, bool blocking) {
    std::shared_ptr<Chunk> chunk = newChunk(offset, length, errorHandler_);
    if (ReaderCloud<Client>::kAsyncFill) {
      blocking = true;
      std::shared_ptr<Client> client = *client_;
      RemoteObjectInfo info = objectInfo_;
      try {
        (void)pool_->enqueueWithStartTime(ThreadPool::TimePoint{}, [chunk, info, client] {
          FetchChunkThroughCaches<Client>(chunk, info, client, nullptr);
        });
      } catch (const std::exception&) {
        chunk->Fail();  // a stopped pool: nothing will fill the chunk
      }
    } else {
      FetchChunkThroughCaches<Client>(chunk, objectInfo_, *client_, nullptr);
    }
    uint64_t done = 0;
    while (done < length) {
      int64_t n = blocking ? chunk->BlockingRead(buffer + done, offset + done, length - done)
                           : chunk->Read(buffer + done, offset + done, length - done);
      // Nothing more (a failed chunk has given what it held, or the object
      // ended): a failure fails the read; else the bytes so far.
      if (n == 0) n = chunk->HasFailed() || !chunk->IsUsable() || done == 0 ? -1 : 0;
      if (n < 0) {
        CloudLogPrintf(LOG_TRACE, "[Failed] Random read request of length %lu at offset %lu",
                       static_cast<unsigned long>(length), static_cast<unsigned long>(offset));
        return n;
      }
      if (n == 0) return static_cast<int64_t>(done);
      done += static_cast<uint64_t>(n);
    }
    CloudLogPrintf(LOG_TRACE, "Fetched random chunk of length %lu at offset %lu", static_cast<unsigned long>(length),
                   static_cast<unsigned long>(offset));
    StoreFetchedChunk(chunk, objectInfo_);
    return static_cast<int64_t>(length);
  }

  // Read's bytes, waiting for them, received straight into buffer where
  // the cloud allows it (kFillsCallerBuffer): the chunk's ring is buffer
  // itself, so no ring blocks are taken and no copy out follows; else
  // Read. After a failure buffer may hold part of the bytes.
  int64_t ReadInto(char* buffer, uint64_t offset, uint64_t length) {
    if constexpr (kFillsCallerBuffer<Client>) {
      std::shared_ptr<Chunk> chunk =
          ReaderCloud<Client>::MakeChunkInto(nextChunkId_++, offset, length, errorHandler_, buffer);
      FetchChunkThroughCaches<Client>(chunk, objectInfo_, *client_, nullptr);
      // The chunk holds fewer bytes than asked for where the object ends
      // inside it; none is a failure, as for Read.
      const uint64_t received = chunk->GetAvailableBytes();
      if (!chunk->IsComplete() || chunk->HasFailed() || !chunk->IsUsable() || received == 0) {
        CloudLogPrintf(LOG_TRACE, "[Failed] Random read request of length %lu at offset %lu into the caller's buffer",
                       static_cast<unsigned long>(length), static_cast<unsigned long>(offset));
        return -1;
      }
      chunk->AddCoveredRange(offset, received);  // as a copy out through Read would count it
      return static_cast<int64_t>(std::min(received, length));
    } else {
      return Read(buffer, offset, length, true);
    }
  }

  std::shared_ptr<Chunk> newChunk(uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler) {
    return ReaderCloud<Client>::MakeChunk(nextChunkId_++, offset, length, std::move(handler));
  }

  void SetError() {
    errorHandler_->SetError();
    if (ReaderCloud<Client>::kStopPoolOnError) pool_->Stop(true);
  }
  bool HasError() const { return errorHandler_->HasError(); }

 private:
  std::shared_ptr<Client>* client_;
  std::shared_ptr<QKStreamErrorHandler> errorHandler_;
  RemoteObjectInfo objectInfo_;
  std::atomic<uint64_t> nextChunkId_{999999};
  std::shared_ptr<ThreadPool> pool_;
  uint64_t poolThreads_;
};
