// HybridReader<Client>: the default reader of a cloud file. It owns no
// download machinery: it holds one inner reader at a time, a cluster
// reader for scattered access or a sequential one (interleaved or
// skip-aware) for streaming, forwards every read to it, and replaces it by
// the other kind when the inner reader declares itself obsolete by a
// transition offset. Its type names the pair and which comes first:
//
//   257 interleaved first, then cluster     258 cluster first, then interleaved
//   259 skip-aware first, then cluster      260 cluster first, then skip-aware
//   any other: cluster readers only
//
// A sequential reader turns obsolete (offset 1) when it goes random; a
// cluster reader when the reads it served cover its chunks (or, with
// TAVO_SWITCH, by its pattern detection), having handed its chunks to the
// object's cold cache, which the successor starts from. Leaving a cluster
// reader refills the front end's download tokens.
//
// Any number of threads may read: the mutex covers the obsolescence test,
// a whole switch and taking a reference to the current reader, never the
// inner read, so a replaced reader lives until the reads on it return.
// The client, the pool wrapper and the token record are the front end's
// and outlive the hybrid; the inner readers refer to the hybrid's copy of
// the object info.
#pragma once

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "cache/ColdCache.h"
#include "common/CloudLog.h"
#include "common/ReaderSettings.h"
#include "readers/ClusterReader.h"
#include "readers/InterleavedReader.h"
#include "readers/ReadSettings.h"
#include "readers/SkipAwareReader.h"

template <class Client>
class HybridReader : public CloudReader {
 public:
  HybridReader(int threads, std::shared_ptr<Client>& client, const RemoteObjectInfo& info,
               std::shared_ptr<ThreadPoolWrapper>& pool, uint64_t startOffset, uint64_t size, DownloadTokens* tokens,
               int type)
      : threads_(threads),
        client_(client),
        info_(info),
        pool_(pool),
        startOffset_(startOffset),
        objectSize_(size),
        tokens_(tokens),
        type_(type),
        coldCache_(ColdCacheRegistry::Inst().GetOrCreate(info_)) {
    srand(static_cast<unsigned>(time(nullptr)));
    if (type_ == kHybridInterleavedCluster)
      current_ = MakeSequential<InterleavedReader<Client>>(startOffset_, "ilvd");
    else if (type_ == kHybridSkipCluster)
      current_ = MakeSequential<SkipAwareReader<Client>>(startOffset_, "skipAware");
    else
      current_ = MakeCluster();
    current_->Start();
  }

  // The current reader's downloads stop before anything is released.
  ~HybridReader() override {
    SetError();
    current_.reset();
  }

  // No caller asks a hybrid for a direct read; should one, the current
  // reader serves it.
  int64_t DirectRead(char* buffer, uint64_t offset, uint64_t length) override {
    return Current()->DirectRead(buffer, offset, length);
  }
  void SetError() override { Current()->SetError(); }
  void MarkConsumed(uint64_t offset, uint64_t length) override { Current()->MarkConsumed(offset, length); }
  int GetReaderType() override { return type_; }

  int64_t Read(char* buffer, uint64_t offset, uint64_t length, bool sequential) override {
    std::shared_ptr<CloudReader> reader = GetCurrentReader(offset);
    return reader->Read(buffer, offset, length, sequential);
  }

  // Fetches the range ahead through the current reader when that is a
  // cluster reader; false, doing nothing, otherwise.
  bool PrefetchRegion(uint64_t offset, uint64_t length) {
    std::shared_ptr<CloudReader> reader = Current();
    if (reader->GetReaderType() != kClusterReaderType) return false;
    return static_cast<ClusterReader<Client>*>(reader.get())->PrefetchRegion(offset, length);
  }

  // The inner reader in use.
  std::shared_ptr<CloudReader> Current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }

  // A reader's type name, "_" and the first five characters of its id.
  static std::string Label(CloudReader& reader) {
    return std::string(ReaderTypeName(reader.GetReaderType())) + "_" + reader.Id().substr(0, 5);
  }

 private:
  std::shared_ptr<CloudReader> GetCurrentReader(uint64_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t transition = current_->GetTransitionOffset(offset);
    if (transition != 0) {
      CloudLogPrintf(LOG_DEV, "[%s] Reader is obsolete at transition offset %lu (offset: %lu)", info_.GetName().c_str(),
                     static_cast<unsigned long>(transition), static_cast<unsigned long>(offset));
      SwitchReader(transition);
    }
    return current_;
  }

  // mutex_ held. The successor is built before it replaces the current
  // reader, so a failure to build it leaves the hybrid as it was.
  void SwitchReader(uint64_t transition) {
    std::string oldLabel = Label(*current_);
    std::shared_ptr<CloudReader> next;
    if (current_->GetReaderType() == kClusterReaderType) {
      ResetDownloadTokens(*tokens_, GetDownloadTokens(), false);
      if (type_ == kHybridInterleavedCluster || type_ == kHybridClusterInterleaved)
        next = MakeSequential<InterleavedReader<Client>>(transition, "ilvd");
      else if (type_ == kHybridSkipCluster || type_ == kHybridClusterSkip)
        next = MakeSequential<SkipAwareReader<Client>>(transition, "skipAware");
      else
        next = MakeCluster();
      next->Start();
    } else {
      next = MakeCluster();
    }
    current_ = std::move(next);
    CloudLogPrintf(LOG_DEV, "[%s] reader switch: %s -> %s ", info_.GetName().c_str(), oldLabel.c_str(),
                   Label(*current_).c_str());
  }

  template <class Sequential>
  std::shared_ptr<CloudReader> MakeSequential(uint64_t start, const char* kind) {
    return std::make_shared<Sequential>(threads_, client_, info_, pool_, start, objectSize_, tokens_, coldCache_,
                                        false, kind);
  }
  std::shared_ptr<CloudReader> MakeCluster() {
    return std::make_shared<ClusterReader<Client>>(threads_, client_, info_, coldCache_, false, pool_);
  }

  const int threads_;
  std::shared_ptr<Client>& client_;
  const RemoteObjectInfo info_;  // the inner readers refer to it
  std::shared_ptr<ThreadPoolWrapper>& pool_;
  const uint64_t startOffset_;
  const uint64_t objectSize_;
  DownloadTokens* tokens_;
  const int type_;
  std::shared_ptr<ColdCache> coldCache_;
  std::mutex mutex_;                     // guards current_ and every switch
  std::shared_ptr<CloudReader> current_;  // never empty after construction
};
