// DirectReader<Client>: every read is one direct fetch of exactly the
// range asked for, through a RandomReader: the object's cold cache, its
// disk cache, else the cloud. Nothing is cached in the reader; reads may
// come from any number of threads.
//
// RandomReader<Client>: the single-chunk reader behind it: one chunk per
// request, filled on the calling thread and copied out once it holds the
// bytes. Its error flag is shared by all its chunks: once a fetch fails
// or SetError is called, every later request fails.
#pragma once

#include <atomic>
#include <memory>

#include "cache/ColdCache.h"
#include "readers/CacheTiers.h"
#include "readers/CloudReader.h"
#include "readers/ReaderCloud.h"

template <class Client>
class RandomReader {
 public:
  RandomReader(std::shared_ptr<Client>& client, const RemoteObjectInfo& info, int threads)
      : client_(client), info_(info), threads_(threads), errorHandler_(std::make_shared<QKStreamErrorHandler>()) {}
  ~RandomReader() { errorHandler_->SetError(); }

  int64_t Read(char* buffer, uint64_t offset, uint64_t length, bool blocking) {
    if (errorHandler_->HasError()) return -1;
    std::shared_ptr<Chunk> chunk = ReaderCloud<Client>::MakeChunk(nextId_++, offset, length, errorHandler_);
    FetchChunkThroughCaches<Client>(chunk, info_, client_, ColdCacheRegistry::Inst().GetOrCreate(info_));
    int64_t n = blocking ? chunk->BlockingRead(buffer, offset, length) : chunk->Read(buffer, offset, length);
    if (n < 0 || errorHandler_->HasError()) {
      CloudLogPrintf(LOG_TRACE, "[Failed] Random read request of length %lu at offset %lu",
                     static_cast<unsigned long>(length), static_cast<unsigned long>(offset));
      return -1;
    }
    CloudLogPrintf(LOG_TRACE, "Fetched random chunk of length %lu at offset %lu", static_cast<unsigned long>(length),
                   static_cast<unsigned long>(offset));
    return n;
  }

  const std::shared_ptr<QKStreamErrorHandler>& ErrorHandler() const { return errorHandler_; }

 private:
  std::shared_ptr<Client>& client_;
  RemoteObjectInfo info_;
  int threads_;
  std::atomic<uint64_t> nextId_{999999};
  std::shared_ptr<QKStreamErrorHandler> errorHandler_;
};

template <class Client>
class DirectReader : public CloudReader {
 public:
  DirectReader(std::shared_ptr<Client>& client, const RemoteObjectInfo& info, int threads)
      : randomReader_(std::make_shared<RandomReader<Client>>(client, info, threads)) {}

  int64_t DirectRead(char* buffer, uint64_t offset, uint64_t length) override {
    return randomReader_->Read(buffer, offset, length, true);
  }
  int64_t Read(char* buffer, uint64_t offset, uint64_t length, bool) override {
    return DirectRead(buffer, offset, length);
  }
  void SetError() override { randomReader_->ErrorHandler()->SetError(); }
  int GetReaderType() override { return kDirectReader; }

 private:
  std::shared_ptr<RandomReader<Client>> randomReader_;
};
