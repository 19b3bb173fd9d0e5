// The fixture of the read front end's server tests: an object uploaded
// with a known pattern, the fault proxy's ranged GETs, whole reads in
// 1 MiB pieces, and retry pauses that do not sleep.
#pragma once

#include <string>
#include <vector>

#include "common/RetryExponential.h"
#include "readers/RemoteObjectStreamer.h"
#include "readers/S3ReaderCloud.h"
#include "tests/support/ObjectInfo.h"
#include "tests/support/RecordingRetryHooks.h"
#include "tests/support/S3BucketClientTest.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {

class StreamerReadTest : public S3BucketClientTest {
 protected:
  using Streamer = RemoteObjectStreamer<S3Client>;
  static constexpr uint64_t kPiece = 1048576;

  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    SetDefaultRetryHooksForTesting(&hooks_);
  }
  void TearDown() override {
    SetDefaultRetryHooksForTesting(nullptr);
    if (proxy_) proxy_->Clear();
  }
  RemoteObjectInfo Upload(const std::string& key, uint64_t size, unsigned seed) {
    data_ = Pattern(size, seed);
    Put(key, data_);
    proxy_->ClearRequestLog();
    return tavo::test::ObjectInfo(bucket_, key, size, 0, "s3", "s3://" + bucket_ + "/" + key);
  }
  // The Range headers of the GETs the proxy saw, in order.
  std::vector<std::string> Ranges() {
    std::vector<std::string> out;
    for (auto& r : Requests())
      if (r["method"] == "GET" && r["headers"].contains("range")) out.push_back(r["headers"]["range"]);
    return out;
  }
  // A whole read in 1 MiB Reads; false at the first short or failed one.
  bool ReadAll(Streamer& streamer, std::string& out) {
    out.assign(data_.size(), '\0');
    for (uint64_t done = 0; done < out.size();) {
      int64_t n = streamer.Read(out.data() + done, kPiece, true);
      if (n <= 0) return false;
      done += static_cast<uint64_t>(n);
    }
    return true;
  }

  NoSleepRetryHooks hooks_;
  std::string data_;
};

}  // namespace tavo::test
