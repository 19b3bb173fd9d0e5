/*
 * Carries a chunk's bytes from a download attempt, or from a cache through Fill, into the chunk's
 * ring, and serves reads out of that ring. An attempt's body passes from the sink through a stream
 * into the ring; MarkComplete then closes the download, first moving over bytes that landed in
 * another buffer. Cancel and Fail pair the base class's state change with an abort of the ring,
 * which releases waiting readers.
 */
#include "read/RingChunk.h"

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "common/CloudLog.h"

namespace {

// Bounds the temporary buffer in MarkComplete, whatever the size of the body.
constexpr size_t kCopyOutPiece = 524288;

// Writes one attempt's body into the chunk. Whatever the stream buffer
// throws must not cross the transfer's C callback: a ring that cannot grow
// fails the chunk and stops the transfer.
class ChunkSink final : public tavo::http::ResponseSink {
 public:
  ChunkSink(std::shared_ptr<RingChunk> chunk, std::shared_ptr<QKStream> stream)
      : chunk_(std::move(chunk)), stream_(std::move(stream)) {}

  bool Write(const char* data, size_t len) override {
    // Checked on every write, so a chunk cancelled from another thread stops its transfer at the
    // next piece of data.
    if (!chunk_->IsUsable()) return false;
    try {
      // A short write counts as failure too: the transfer goes on only if the buffer took every
      // byte.
      return stream_->rdbuf()->sputn(data, static_cast<std::streamsize>(len)) == static_cast<std::streamsize>(len);
    } catch (const std::bad_alloc&) {
      CloudLogPrintf(LOG_ERROR, "Chunk %lu: out of memory for the download buffer, stopping the transfer",
                     static_cast<unsigned long>(chunk_->Id()));
      // Aborts the ring as well, so readers waiting for the missing bytes wake up instead of
      // hanging.
      chunk_->Fail();
      return false;
    }
  }

 private:
  // Keeps the ring alive while the transfer runs. It is declared before stream_, so the stream,
  // which was given only a bare pointer to the ring, is released first.
  std::shared_ptr<RingChunk> chunk_;
  std::shared_ptr<QKStream> stream_;
};

}  // namespace

RingChunk::RingChunk(uint64_t id, uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler,
                     int kind, uint32_t blockSize, const char* logName)
    : Chunk(id, offset, length, std::move(handler), "", kind),
      logName_(logName),
      buffer_(std::make_unique<DynamicStreambuf>(blockSize, length)) {}

RingChunk::RingChunk(uint64_t id, uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler,
                     int kind, uint32_t blockSize, const char* logName, char* storage)
    : Chunk(id, offset, length, std::move(handler), "", kind),
      logName_(logName),
      buffer_(std::make_unique<DynamicStreambuf>(blockSize, storage, length)) {}

std::unique_ptr<tavo::http::ResponseSink> RingChunk::CreateResponseSink(bool rewind) {
  if (rewind) {
    buffer_->Reset();
    buffer_->ResetPutArea();
  }
  responseStream_ = std::make_shared<QKStream>(buffer_.get());
  return std::make_unique<ChunkSink>(std::static_pointer_cast<RingChunk>(shared_from_this()), responseStream_);
}

bool RingChunk::Cancel() {
  Chunk::Cancel();
  buffer_->Abort();
  return true;
}

void RingChunk::Fail() {
  Chunk::Fail();
  buffer_->Abort();
}

// Copying comes before the base call, so the bytes are in the ring by the time the chunk is marked
// complete. With full reads, 1200000 bytes move as 524288, 524288 and 151424.
void RingChunk::MarkComplete(uint64_t bytes) {
  std::streambuf* source = responseStream_ ? responseStream_->rdbuf() : nullptr;
  if (source && source != buffer_.get()) {
    std::vector<char> piece(kCopyOutPiece);
    for (uint64_t copied = 0; copied < bytes;) {
      auto want = static_cast<std::streamsize>(std::min<uint64_t>(kCopyOutPiece, bytes - copied));
      std::streamsize got = source->sgetn(piece.data(), want);
      // The source ran dry early; without this the loop would never end.
      if (got <= 0) break;
      buffer_->Write(piece.data(), static_cast<uint32_t>(got));
      copied += static_cast<uint64_t>(got);
    }
  }
  Chunk::MarkComplete(bytes);
}

uint64_t RingChunk::GetAvailableBytes() { return buffer_->Written(); }

// The ring's Write gets a 32-bit length, so larger fills are split: 5 GiB goes in as 4294967295
// and then 1073741825 bytes.
void RingChunk::Fill(const char* src, uint64_t length) {
  for (uint64_t left = length; left > 0;) {
    auto piece = static_cast<uint32_t>(std::min<uint64_t>(left, std::numeric_limits<uint32_t>::max()));
    buffer_->Write(src, piece);
    src += piece;
    left -= piece;
  }
}

// The offset goes to the ring unchanged, so it counts from the chunk's first byte, unlike the
// position UseInPlace takes.
int64_t RingChunk::pread(char* buffer, uint64_t offset, uint64_t length) {
  int64_t n = buffer_->ReadAt(buffer, offset, length);
  if (n < 0)
    CloudLogPrintf(LOG_TRACE, "%s::pread returning %d for read request offset=%lu, len=%ld", logName_, static_cast<int>(n),
                   static_cast<unsigned long>(offset), static_cast<long>(length));
  return n;
}

int64_t RingChunk::blk_pread(char* buffer, uint64_t offset, uint64_t length) {
  if (HasFailed()) {
    CloudLogPrintf(LOG_DEBUG, "%s::blk_pread: chunk %lu has failed, returning partial data immediately (non-blocking)",
                   logName_, static_cast<unsigned long>(Id()));
    return pread(buffer, offset, length);
  }
  int64_t n = buffer_->BlockingReadAt(buffer, offset, length);
  if (n < 0)
    CloudLogPrintf(LOG_TRACE, "%s::BlockingRead returning %d for read request offset=%lu, len=%ld", logName_,
                   static_cast<int>(n), static_cast<unsigned long>(offset), static_cast<long>(length));
  return n;
}

bool RingChunk::UseInPlace(uint64_t position, uint64_t length,
                           const std::function<void(const std::vector<iovec>&)>& use) {
  uint64_t start = GetOffset();
  // Without this check the unsigned subtraction below would wrap to a huge offset. For a chunk
  // starting at 1000, position 1500 becomes ring offset 500, and position 900 is refused.
  if (position < start) return false;
  return buffer_->UseInPlace(position - start, length, use);
}
