// RingChunk: a chunk whose bytes stream into its own download ring (a
// DynamicStreambuf) and are read from it while the download runs. It is
// the common body of the cloud chunks that receive a response stream; a
// cloud's chunk class gives it its kind, block size and log name.
//
// CreateResponseSink rewinds the ring and hands out the sink of one
// download attempt: it writes through a fresh QKStream over the ring and
// answers false (stopping the transfer) once the chunk is unusable or the
// ring cannot grow, in which case the chunk fails. Cancel and Fail abort
// the ring for good: blocked readers return -1 at once, non-blocking reads
// still return what arrived.
//
// The ring is told the chunk's length, so it holds that many bytes and
// no more (see DownloadRing.h). A chunk made on the caller's storage
// receives its bytes there, for a reader that wants them in its own buffer
// and would otherwise copy them out of the ring; the storage must outlive
// every write, so only a fill that ends before its caller goes on suits it.
//
// The sink, Fill and MarkComplete belong to the one thread that runs the
// download (or fills the chunk from a cache); reads may come from any.
#pragma once

#include <memory>

#include "cloud/http/HttpTypes.h"
#include "read/Chunk.h"
#include "read/DynamicStreambuf.h"

class RingChunk : public Chunk {
 public:
  // logName starts the chunk's log lines ("S3Chunk::pread returning ...").
  RingChunk(uint64_t id, uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler, int kind,
            uint32_t blockSize, const char* logName);
  // The same on storage, length bytes of the caller's.
  RingChunk(uint64_t id, uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler, int kind,
            uint32_t blockSize, const char* logName, char* storage);

  // The sink of a new download attempt; the attempt rewrites the chunk
  // from its first byte, or with rewind false continues after the bytes
  // already there (a transfer reopened at the first missing byte). The
  // chunk must be held by a shared pointer.
  std::unique_ptr<tavo::http::ResponseSink> CreateResponseSink(bool rewind = true);
  // The stream of the latest attempt; null before the first.
  const std::shared_ptr<QKStream>& ResponseStream() const { return responseStream_; }

  bool Cancel() override;
  void Fail() override;
  // When the latest stream's buffer is not the ring (something installed
  // another one and the body went there), first copies up to bytes from it
  // into the ring.
  void MarkComplete(uint64_t bytes) override;
  uint64_t GetAvailableBytes() override;
  void Fill(const char* src, uint64_t length) override;
  int64_t pread(char* buffer, uint64_t offset, uint64_t length) override;
  // A failed chunk does not wait: it returns what has arrived.
  int64_t blk_pread(char* buffer, uint64_t offset, uint64_t length) override;

  bool UseInPlace(uint64_t position, uint64_t length,
                  const std::function<void(const std::vector<iovec>&)>& use) override;

  DynamicStreambuf& Buffer() { return *buffer_; }

 private:
  const char* logName_;
  std::unique_ptr<DynamicStreambuf> buffer_;
  std::shared_ptr<QKStream> responseStream_;  // shared with the sink of the latest attempt
};
