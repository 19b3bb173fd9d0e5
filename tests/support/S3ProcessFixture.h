// One program's S3 file system over a metadata store of its own, for the
// in-process tests: Start ends the one before (flushing what it still has
// pending) and begins a new one on an empty store, as a new process would.
#pragma once

#include <memory>

#include "cloud/s3/fs/S3ClientFS.h"
#include "metacache/S3CachedMetadata.h"
#include "tests/common/SharePersist/StoreTestUtil.h"

namespace tavo::test {

class S3Process {
 public:
  ~S3Process() { End(); }
  void Start() {
    End();
    store_ = std::make_unique<sptest::TestStore>();
    cache_ = std::make_unique<S3CachedMetadata>("", 0, store_->store.get());
    fs_ = std::make_unique<S3ClientFS>(cache_.get());
  }
  void End() {
    if (fs_) fs_->Shutdown(false);
    fs_.reset();
    cache_.reset();
    store_.reset();
  }
  S3ClientFS* operator->() const { return fs_.get(); }

 private:
  std::unique_ptr<sptest::TestStore> store_;
  std::unique_ptr<S3CachedMetadata> cache_;
  std::unique_ptr<S3ClientFS> fs_;
};

}  // namespace tavo::test
