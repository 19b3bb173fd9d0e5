/*
 * Stamps the time of a read before forwarding it, and applies cancels, failures, coverage resets
 * and handler changes to both chunks.
 */
#include "read/TrackedChunk.h"

// The base is built before wrapped_ takes the pointer, so wrapped is still readable here; it must
// not be null.
TrackedChunk::TrackedChunk(std::shared_ptr<Chunk> wrapped)
    : Chunk(wrapped->Id(), wrapped->GetOffset(), wrapped->GetLength(), wrapped->GetErrorHandler(), "", kTracked),
      wrapped_(std::move(wrapped)),
      lastAccessNs_(NowNs()) {}

TrackedChunk::~TrackedChunk() { wrapped_->Cancel(); }

void TrackedChunk::Touch() {
  std::lock_guard<std::mutex> lock(accessMutex_);
  lastAccessNs_ = NowNs();
}

int64_t TrackedChunk::LastAccessNs() const {
  std::lock_guard<std::mutex> lock(accessMutex_);
  return lastAccessNs_;
}

int64_t TrackedChunk::Read(char* buffer, uint64_t position, uint64_t length) {
  Touch();
  return wrapped_->Read(buffer, position, length);
}

int64_t TrackedChunk::BlockingRead(char* buffer, uint64_t position, uint64_t length) {
  // Stamped before the wait, so a long block does not make the access look more recent.
  Touch();
  return wrapped_->BlockingRead(buffer, position, length);
}

bool TrackedChunk::Cancel() {
  SetOwnCancelled(true);
  return wrapped_->Cancel();
}

void TrackedChunk::ClearCancel() {
  // IsCancelled ORs both flags, so clearing just one could leave the chunk cancelled.
  SetOwnCancelled(false);
  wrapped_->ClearCancel();
}

void TrackedChunk::Fail() {
  Chunk::Fail();
  wrapped_->Fail();
}

void TrackedChunk::ClearCoveredRanges() {
  Chunk::ClearCoveredRanges();
  wrapped_->ClearCoveredRanges();
}

std::string TrackedChunk::Print() { return "TrackedChunk[wrapper: " + Chunk::Print() + ", wrapped: " + wrapped_->Print() + "]"; }

void TrackedChunk::SetErrorHandler(std::shared_ptr<QKStreamErrorHandler> handler) {
  // Copies the handler first, since the next line moves it away.
  Chunk::SetErrorHandler(handler);
  wrapped_->SetErrorHandler(std::move(handler));
}
