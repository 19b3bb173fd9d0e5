// HybridReader<Client>: the default reader of a cloud file: it starts with
// a first reader and may hand the file to a sequential reader at the
// transition offset its first reader asks for. Until the sequential
// readers exist it starts every type with a ClusterReader and never
// switches; it reports the type it was built with. Holds the object's
// shared cold cache. Any thread.
#pragma once

#include <memory>

#include "cache/ColdCache.h"
#include "readers/ClusterReader.h"
#include "readers/ReadSettings.h"

template <class Client>
class HybridReader : public CloudReader {
 public:
  HybridReader(int threads, std::shared_ptr<Client>& client, const RemoteObjectInfo& info,
               std::shared_ptr<ThreadPoolWrapper>& pool, uint64_t startOffset, uint64_t size, DownloadTokens* tokens,
               int type)
      : info_(info), type_(type), coldCache_(ColdCacheRegistry::Inst().GetOrCreate(info_)) {
    current_ = std::make_shared<ClusterReader<Client>>(threads, client, info_, coldCache_, false, pool);
    current_->Start();
  }

  // The current reader's downloads stop before anything is released.
  ~HybridReader() override {
    SetError();
    current_.reset();
  }

  int64_t DirectRead(char* buffer, uint64_t offset, uint64_t length) override {
    return current_->DirectRead(buffer, offset, length);
  }
  void SetError() override { current_->SetError(); }
  void MarkConsumed(uint64_t offset, uint64_t length) override { current_->MarkConsumed(offset, length); }
  int GetReaderType() override { return type_; }
  int64_t Read(char* buffer, uint64_t offset, uint64_t length, bool sequential) override {
    return current_->Read(buffer, offset, length, sequential);
  }

  // The reader in use; the front end asks it for prefetch regions.
  std::shared_ptr<CloudReader> Current() const { return current_; }

 private:
  RemoteObjectInfo info_;
  int type_;
  std::shared_ptr<ColdCache> coldCache_;
  std::shared_ptr<CloudReader> current_;
};
