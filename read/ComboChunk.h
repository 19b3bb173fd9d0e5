// ComboChunk: one chunk standing for a prefetch region made of several
// part chunks. Its span covers every part; reads are served part by part
// and recorded by the parts; cancelling, failing and the error handler
// reach every part. An empty combo has no error handler until one is set.
// Holds partsMutex_ while it calls into its parts, except for reads, which
// may wait for a part's bytes.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "read/Chunk.h"

class ComboChunk : public Chunk {
 public:
  // first may be null; second is always given and lends the combo its handler.
  ComboChunk(uint64_t id, std::shared_ptr<Chunk> first, std::shared_ptr<Chunk> second);
  // An empty combo, without an error handler; parts come with AddChunk.
  explicit ComboChunk(uint64_t id);

  // False when a part at the same offset is already there.
  bool AddChunk(std::shared_ptr<Chunk> part);

  int64_t Read(char* buffer, uint64_t position, uint64_t length) override;
  int64_t BlockingRead(char* buffer, uint64_t position, uint64_t length) override;
  double GetCoverage() override;
  bool Contains(uint64_t position) const override;
  // Returns whether the combo has served any byte.
  bool Cancel() override;
  void ClearCancel() override;
  void Fail() override;
  bool IsCancelled() const override;
  bool IsComplete() const override;
  void ClearCoveredRanges() override;
  uint64_t GetReadBytes() override;
  bool HasFailed() const override;
  void MarkFailed() override;
  std::string Print() override;
  void SetErrorHandler(std::shared_ptr<QKStreamErrorHandler> handler) override;

 private:
  int64_t ReadParts(bool blocking, char* buffer, uint64_t position, uint64_t length);
  std::shared_ptr<Chunk> PartAt(uint64_t position) const;
  template <class F>
  void ForEachPart(F f) const {
    std::lock_guard<std::mutex> lock(partsMutex_);
    for (const auto& [offset, part] : parts_) f(*part);
  }

  std::atomic<bool> served_{false};
  mutable std::mutex partsMutex_;
  std::map<uint64_t, std::shared_ptr<Chunk>> parts_;  // by part offset; guarded by partsMutex_
};
