/*
 * Finds out by experiment whether a bucket's server enforces the no-replace condition on copies,
 * and remembers the answer for the life of the process. ConditionalCopySupport looks in a map
 * under one mutex and runs Probe when the bucket has no entry yet. The mutex stays held through
 * the probe's requests, so callers asking about other buckets wait as well.
 */
#include "upload/S3ConditionalCopy.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "cloud/http/HttpTypes.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3RequestHelpers.h"
#include "common/CloudLog.h"

namespace s3 = tavo::s3;

namespace {

std::mutex& VerdictMutex() {
  static std::mutex mutex;
  return mutex;
}

// Touch the map only while holding VerdictMutex; the returned reference carries no lock of its
// own.
std::map<std::string, ConditionalCopy>& Verdicts() {
  static std::map<std::string, ConditionalCopy> verdicts;
  return verdicts;
}

const char* Name(ConditionalCopy verdict) {
  switch (verdict) {
    case ConditionalCopy::kHonoured:
      return "honoured";
    case ConditionalCopy::kIgnored:
      return "ignored";
    case ConditionalCopy::kUnknown:
      break;
  }
  return "unknown";
}

ConditionalCopy Probe(const S3Client& client, s3::S3ProtocolClient& sdk, const std::string& bucket) {
  static std::atomic<unsigned> serial{0};
  // The process id and the serial keep probes apart: the first two in process 4242 end in _4242_0
  // and _4242_1.
  const std::string key = ".DeleteMe_featuredetect_conditional_copy_" + std::to_string(getpid()) + "_" +
                          std::to_string(serial.fetch_add(1));
  s3::PutObjectRequest put;
  put.bucket = bucket;
  put.key = key;
  put.body = std::make_shared<tavo::http::StringBody>("probe");
  if (!sdk.PutObject(put, SingleCallOptions(client)).ok()) return ConditionalCopy::kUnknown;

  // Onto itself, so that nothing but the probe's own object is touched;
  // new metadata makes such a copy a legal one.
  s3::CopyObjectRequest copy;
  copy.sourceBucket = bucket;
  copy.sourceKey = key;
  copy.bucket = bucket;
  copy.key = key;
  copy.directive = s3::MetadataDirective::Replace;
  copy.options.metadata = {{"probe", "conditional-copy"}};
  copy.ifNoneMatchStar = true;
  s3::S3Outcome<s3::CopyResult> copied = sdk.CopyObject(copy, SingleCallOptions(client));
  // Success means the condition was ignored, 412 or 409 that it was enforced. Another error, such
  // as 403, says nothing about the condition and leaves kUnknown.
  ConditionalCopy verdict = ConditionalCopy::kUnknown;
  if (copied.ok())
    verdict = ConditionalCopy::kIgnored;
  else if (copied.error().httpStatus == 412 || copied.error().httpStatus == 409)
    verdict = ConditionalCopy::kHonoured;
  // Runs whatever the copy answered; a failed removal is logged and leaves the verdict as it is.
  if (!sdk.DeleteObject(bucket, key, SingleCallOptions(client)).ok())
    CloudLogPrintf(LOG_WARNING, "Failed to remove the probe object %s/%s", bucket.c_str(), key.c_str());
  return verdict;
}

}  // namespace

ConditionalCopy ConditionalCopySupport(const S3Client& client, const std::string& bucket) {
  std::shared_ptr<s3::S3ProtocolClient> sdk = client.GetSdkClient();
  // This answer is not stored, so a later call with a working client can still probe.
  if (!sdk) return ConditionalCopy::kUnknown;
  const std::string where = sdk->config().endpoint + "|" + sdk->config().region + "|" + bucket;
  std::lock_guard<std::mutex> guard(VerdictMutex());
  auto found = Verdicts().find(where);
  if (found != Verdicts().end()) return found->second;
  ConditionalCopy verdict = Probe(client, *sdk, bucket);
  CloudLogPrintf(LOG_DEBUG, "Conditional copy on bucket %s: %s", bucket.c_str(), Name(verdict));
  // kUnknown is stored too, so a bucket that refused the probe's PUT is not probed again on every
  // copy.
  Verdicts()[where] = verdict;
  return verdict;
}

void ForgetConditionalCopyVerdicts() {
  std::lock_guard<std::mutex> guard(VerdictMutex());
  Verdicts().clear();
}
