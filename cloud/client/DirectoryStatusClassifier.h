// DirectoryStatusClassifier: the one rule that turns the names a listing
// found below a directory key into a DirectoryStatus. Names are fed in
// listing order; the first ordinary child decides at once (Add answers
// true), otherwise dot names outrank the hidden metadata folder, and a
// listing of nothing but the directory's own marker is "empty". A plain
// value for one classification on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/client/BucketStore.h"
#include "cloud/client/CloudClient.h"

class DirectoryStatusClassifier {
 public:
  explicit DirectoryStatusClassifier(std::string key) : key_(std::move(key)) {}

  // True once an ordinary child decided the status.
  bool Add(std::string_view name) {
    seenAny_ = true;
    if (name.size() <= key_.size()) return false;  // the marker object itself
    int kind = ClassifyPathComponent(name.substr(key_.size()));
    if (kind == kDirStatusEntries) decided_ = true;
    seen_ |= kind;
    return decided_;
  }

  [[nodiscard]] int32_t Result() const {
    if (decided_) return kDirStatusEntries;
    if (!seenAny_) return kDirStatusUnknown;
    if (seen_ & kDirStatusSelfNames) return kDirStatusSelfNames;
    if (seen_ & kDirStatusHiddenOnly) return kDirStatusHiddenOnly;
    return kDirStatusEmpty;
  }

 private:
  std::string key_;
  int32_t seen_ = 0;
  bool seenAny_ = false;
  bool decided_ = false;
};
