// TrackedChunk: a chunk wrapping another and recording when it was last
// read, for the interval cache. Reads and most questions go to the wrapped
// chunk; cancelling, failing and the error handler reach both. Dropping the
// wrapper cancels the wrapped chunk, even while others still hold it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "read/Chunk.h"

class TrackedChunk : public Chunk {
 public:
  explicit TrackedChunk(std::shared_ptr<Chunk> wrapped);
  ~TrackedChunk() override;

  int64_t Read(char* buffer, uint64_t position, uint64_t length) override;
  int64_t BlockingRead(char* buffer, uint64_t position, uint64_t length) override;
  uint64_t GetLength() const override { return wrapped_->GetLength(); }
  uint64_t GetOffset() const override { return wrapped_->GetOffset(); }
  double GetCoverage() override { return wrapped_->GetCoverage(); }
  bool Contains(uint64_t position) const override { return wrapped_->Contains(position); }
  bool IsComplete() const override { return wrapped_->IsComplete(); }
  bool Cancel() override;
  void ClearCancel() override;
  bool IsCancelled() const override { return Chunk::IsCancelled() || wrapped_->IsCancelled(); }
  void Fail() override;
  void ClearCoveredRanges() override;
  int GetCacheLevel() const override { return wrapped_->GetCacheLevel(); }
  void SetCacheLevel(int level) override { wrapped_->SetCacheLevel(level); }
  int GetOrigin() const override { return wrapped_->GetOrigin(); }
  void SetOrigin(int origin) override { wrapped_->SetOrigin(origin); }
  bool IsPrefetched() const override { return wrapped_->IsPrefetched(); }
  void SetPrefetched(bool flag) override { wrapped_->SetPrefetched(flag); }
  bool IsFetchCounted() const override { return wrapped_->IsFetchCounted(); }
  void SetFetchCounted(bool flag) override { wrapped_->SetFetchCounted(flag); }
  bool HasFailed() const override { return wrapped_->HasFailed(); }
  void MarkFailed() override { wrapped_->MarkFailed(); }
  std::string Print() override;
  void SetErrorHandler(std::shared_ptr<QKStreamErrorHandler> handler) override;

  int64_t LastAccessNs() const;
  // Counts as read now.
  void Touch();
  const std::shared_ptr<Chunk>& Wrapped() const { return wrapped_; }

 private:

  const std::shared_ptr<Chunk> wrapped_;
  mutable std::mutex accessMutex_;
  int64_t lastAccessNs_;  // guarded by accessMutex_
};
