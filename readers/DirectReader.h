// DirectReader<Client>: every read is one direct fetch of exactly the
// range asked for, through a RandomReader: the object's disk cache, else
// the cloud. Nothing is cached in the reader; reads may come from any
// number of threads.
#pragma once

#include <memory>

#include "readers/CloudReader.h"
#include "readers/RandomReader.h"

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
  void SetError() override { randomReader_->SetError(); }
  int GetReaderType() override { return kDirectReader; }

 private:
  std::shared_ptr<RandomReader<Client>> randomReader_;
};
