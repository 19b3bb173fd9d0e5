/*
 * Carries out object work on S3 for callers that pass in a client: writing content from memory,
 * reading, deleting one or many keys, making directory markers, probing for a key and estimating a
 * part layout. Each operation that sends a request first asks UsableSdkClient for a protocol
 * client, then turns the location into a key. Apart from the existence probe, the requests run
 * under a retry policy. Results come back as a number, a result struct or a list of undeleted
 * paths. Nothing is kept between calls, so an operation depends only on its arguments, the client
 * and the parsed S3 options.
 */
#include "cloud/s3/client/S3ClientFileOps.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstddef>
#include <functional>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/client/S3RequestHelpers.h"
#include "common/CloudLog.h"
#include "common/RetryExponential.h"

namespace s3 = tavo::s3;

namespace {

constexpr int kLongAttempts = 64;

// True means refused, with errno EINVAL. An empty key would name the bucket itself, so callers
// test this before sending.
bool RefuseEmptyKey(const std::string& key, const char* op) {
  if (!key.empty()) return false;
  CloudLogPrintf(LOG_DEBUG, "[%s] refused: the key is empty", op);
  errno = EINVAL;
  return true;
}

// Runs send under the policy "S3ClientFileOps::<op>::<request>" until done
// holds; the server's Retry-After replaces the policy's delay when asked.
template <class Send, class Done>
auto RunNamed(const char* op, const char* request, int attempts, Send send, Done done, bool serverWait) {
  return RunS3Retry(std::string("S3ClientFileOps::") + op + "::" + request, attempts, send, done, serverWait);
}

// Looks only at success, unlike DeleteDone. An operation that uses it therefore repeats after a
// missing object too, as long as its attempts last.
template <class Outcome>
bool Succeeded(const Outcome& outcome) {
  return outcome.ok();
}

// Done for deletes: gone, or failed in a way another try will not mend.
template <class Outcome>
bool DeleteDone(const Outcome& outcome) {
  return outcome.ok() || !outcome.error().retryable;
}

// One DeleteObject under the policy of op; 0, or -1 with errno and the
// error's message in *message.
int DeleteObject(const std::shared_ptr<S3Client>& client, const CLOUDURI& uri, const std::string& key,
                 uint32_t flags, const char* op, std::string* message) {
  // Both refusals return before *message is written, so an empty message tells the caller that no
  // request was sent.
  auto sdk = UsableSdkClient(client, op);
  if (!sdk || RefuseEmptyKey(key, op)) return -1;
  s3::CallOptions options = NamedRetryCallOptions(*client);
  // A failure marked not retryable, such as a refused permission, ends the loop at once instead of
  // using up the 32 or 64 attempts.
  auto outcome = RunNamed(
      op, "DeleteObject", (flags & S3ClientFileOps::kLongRetry) ? kLongAttempts : 32,
      [&] { return sdk->DeleteObject(uri.bucket, key, options); }, DeleteDone<s3::S3Outcome<s3::S3Done>>, true);
  if (outcome.ok()) return 0;
  *message = outcome.error().message;
  errno = S3Errno(outcome.error());
  return -1;
}

// One PutObject of the content under the retry policy retryName; with
// ifAbsent only when nothing exists at the key (EEXIST otherwise).
int PutContent(const std::shared_ptr<S3Client>& client, const CLOUDURI& uri, const std::string& content,
               const std::string& retryName, int attempts, bool ifAbsent) {
  // The policy name arrives complete, not as an op and a request, because CreateFileRetried lets
  // its caller choose it.
  auto sdk = UsableSdkClient(client, "CreateFile");
  s3::PutObjectRequest request;
  request.bucket = uri.bucket;
  request.key = S3ObjectKey(uri);
  if (!sdk || RefuseEmptyKey(request.key, "CreateFile")) return -1;
  request.body = std::make_shared<tavo::http::StringBody>(content);
  request.ifNoneMatchStar = ifAbsent;
  s3::CallOptions options = NamedRetryCallOptions(*client);
  // 409 and 412 answer the write condition; without one sent they are
  // ordinary failures.
  auto refusedByCondition = [ifAbsent](const s3::S3Outcome<s3::PutObjectResult>& outcome) {
    return ifAbsent && !outcome.ok() && (outcome.error().httpStatus == 409 || outcome.error().httpStatus == 412);
  };
  // A refused condition counts as done: the key is taken, and asking again would only repeat the
  // answer. One request object serves all attempts.
  auto outcome = RunS3Retry(
      retryName, attempts, [&] { return sdk->PutObject(request, options); },
      [&](const auto& o) { return o.ok() || refusedByCondition(o); }, true);
  if (outcome.ok()) return 0;
  // This is the expected outcome of a lost race to create the key, so it is logged at debug level
  // and told apart from real failures by EEXIST.
  if (refusedByCondition(outcome)) {
    CloudLogPrintf(LOG_DEBUG, "Failed to create file due to write condition");
    errno = EEXIST;
    return -1;
  }
  CloudLogPrintf(LOG_ERROR, "Failed to create file: %s", outcome.error().message.c_str());
  errno = S3Errno(outcome.error());
  return -1;
}

}  // namespace

// The prefix must carry its own trailing slash, as none is put between the parts. Prefix "dir/"
// and name "a" give "dir/a"; prefix "/" and name "a" give "a", since S3 keys do not start at a
// root slash.
std::string S3ObjectKey(const CLOUDURI& uri) { return (uri.prefix == "/" ? std::string() : uri.prefix) + uri.name; }

// "dir/sub" becomes "dir/sub/", and a key that already ends in a slash stays as it is. An empty
// key stays empty, so that RefuseEmptyKey still catches the bucket root; adding a slash would turn
// it into an object named "/".
std::string S3DirectoryKey(const CLOUDURI& uri) {
  std::string key = S3ObjectKey(uri);
  if (!key.empty() && key.back() != '/') key += '/';
  return key;
}

int S3ClientFileOps::CreateFile(const std::shared_ptr<S3Client>& client, CLOUDURI uri, const std::string& content,
                                bool longRetry, bool ifAbsent) {
  return PutContent(client, uri, content, "S3ClientFileOps::CreateFile::PutObject",
                    longRetry ? kLongAttempts : 2, ifAbsent);
}

// Overwrites whatever is at the key, as the write condition is off; name and attempt count are the
// caller's.
int S3ClientFileOps::CreateFileRetried(const std::shared_ptr<S3Client>& client, CLOUDURI uri,
                                       const std::string& content, const std::string& retryName, int attempts) {
  return PutContent(client, uri, content, retryName, attempts, false);
}

int S3ClientFileOps::CreateEmptyFile(const std::shared_ptr<S3Client>& client, CLOUDURI uri, bool longRetry,
                                     bool ifAbsent) {
  return CreateFile(client, std::move(uri), std::string(), longRetry, ifAbsent);
}

// Without kLongRetry the object is requested once. Success gives 0 and the whole body in memory;
// failure gives a default result, with errno set when a request was sent.
FileContentResult S3ClientFileOps::GetFileContent(const std::shared_ptr<S3Client>& client, CLOUDURI uri,
                                                  uint32_t flags) {
  auto sdk = UsableSdkClient(client, "GetFileContent");
  s3::GetObjectRequest request;
  request.bucket = uri.bucket;
  request.key = S3ObjectKey(uri);
  if (!sdk || RefuseEmptyKey(request.key, "GetFileContent")) return {};
  request.customerKey = ReadCustomerKey(S3ClientManager::ParseS3Options());
  s3::CallOptions options = NamedRetryCallOptions(*client);
  auto outcome = RunNamed(
      "GetFileContent", "GetObject", (flags & kLongRetry) ? kLongAttempts : 1,
      [&] { return sdk->GetObject(request, options); }, Succeeded<s3::S3Outcome<s3::GetObjectResult>>, false);
  if (outcome.ok()) return {0, std::move(outcome.value().body)};
  const int error = S3Errno(outcome.error());
  // A missing object is an answer the caller asked about, not a failure.
  CloudLogPrintf(error == ENOENT ? LOG_DEBUG : LOG_ERROR, "Failed to get file content: %s",
                 outcome.error().message.c_str());
  // Set after the log line, so that logging cannot replace the value the caller reads.
  errno = error;
  return {};
}

// A refusal before the request leaves the message empty and adds no error line here; the -1 is
// returned either way.
int S3ClientFileOps::Rm(const std::shared_ptr<S3Client>& client, CLOUDURI uri, uint32_t flags) {
  std::string message;
  int result = DeleteObject(client, uri, S3ObjectKey(uri), flags, "Rm", &message);
  if (result != 0 && !message.empty()) CloudLogPrintf(LOG_ERROR, "Failed to remove file: %s", message.c_str());
  return result;
}

int S3ClientFileOps::RmDir(const std::shared_ptr<S3Client>& client, CLOUDURI uri, uint32_t flags) {
  // Callers report the failure in their own words.
  std::string message;
  return DeleteObject(client, uri, S3DirectoryKey(uri), flags, "RmDir", &message);
}

// S3 has no directories, so this puts an object without a body at the key with the trailing slash.
// Repeating it replaces the marker and succeeds again.
int S3ClientFileOps::Mkdir(const std::shared_ptr<S3Client>& client, CLOUDURI uri, bool longRetry) {
  auto sdk = UsableSdkClient(client, "Mkdir");
  s3::PutObjectRequest request;
  request.bucket = uri.bucket;
  request.key = S3DirectoryKey(uri);
  if (!sdk || RefuseEmptyKey(request.key, "Mkdir")) return -1;
  request.options = ToWriteOptions(S3ClientManager::ParseS3Options());
  s3::CallOptions options = NamedRetryCallOptions(*client);
  auto outcome = RunNamed(
      "Mkdir", "PutObject", longRetry ? kLongAttempts : 2, [&] { return sdk->PutObject(request, options); },
      Succeeded<s3::S3Outcome<s3::PutObjectResult>>, true);
  if (outcome.ok()) return 0;
  CloudLogPrintf(LOG_ERROR, "Failed to make directory: %s", outcome.error().message.c_str());
  errno = S3Errno(outcome.error());
  return -1;
}

// Answers 1 when an object has exactly this key, 0 when none has, and -1 with errno when the
// listing failed, so callers must not read the result as a plain boolean.
int S3ClientFileOps::FileExists(const std::shared_ptr<S3Client>& client, CLOUDURI uri, bool allowEmptyName) {
  if (uri.name.empty() && !allowEmptyName) return 0;
  const std::string target = S3ObjectKey(uri);
  auto sdk = UsableSdkClient(client, "FileExists");
  if (!sdk) return -1;
  s3::ListObjectsV2Request request;
  request.bucket = uri.bucket;
  // The delimiter folds deeper keys away: for target "a/b", the key "a/b/c" comes back as the
  // common prefix "a/b/" and not as an object. An empty target lists the bucket unfiltered, and
  // the answer is then 0 if the listing works.
  if (!target.empty()) {
    request.prefix = target;
    request.delimiter = "/";
  }
  auto outcome = sdk->ListObjectsV2(request, SingleCallOptions(*client));
  if (!outcome.ok()) {
    CloudLogPrintf(LOG_TRACE, "File doesn't exist: %s", outcome.error().message.c_str());
    errno = S3Errno(outcome.error());
    return -1;
  }
  CloudLogPrintf(LOG_TRACE, "File exists: %s", uri.name.c_str());
  // The prefix also matches longer names such as "a/bc", so the full key is compared.
  for (const auto& object : outcome.value().objects)
    if (object.key == target) return 1;
  return 0;
}

// Estimates the part size of an upload from the part count in its ETag. A tag without a dash comes
// from a single put and gives one part of the full size.
PartLayout S3ClientFileOps::PartLayoutFromETag(const std::string& etag, uint64_t size) {
  size_t dash = etag.find('-');
  if (dash == std::string::npos) return {1, size};
  // "<digest>-<parts>" in quotes: the count runs to the closing quote.
  std::string count = etag.substr(dash + 1);
  // Drops the closing quote without looking at it, so the tag must be passed with its quotes.
  if (!count.empty()) count.pop_back();
  bool digits = !count.empty() && count.find_first_not_of("0123456789") == std::string::npos;
  unsigned long parts = digits ? strtoul(count.c_str(), nullptr, 10) : 0;
  if (parts == 0) {
    errno = EINVAL;
    return {};
  }
  constexpr uint64_t kMiB = 1048576;
  constexpr uint64_t kMinPart = 5 * kMiB;
  // The next whole MiB strictly above the even share of a part.
  float perPart = static_cast<float>(size) / static_cast<float>(parts);
  // For 20 MiB in 3 parts the even share is about 6.67 MiB; adding 1 MiB and taking off the 0.67
  // MiB remainder gives 7 MiB.
  double above = static_cast<double>(perPart + static_cast<float>(kMiB)) - std::fmod(static_cast<double>(perPart), kMiB);
  uint64_t partSize = static_cast<uint64_t>(above);
  // S3 accepts no part below 5 MiB except the last one.
  if (partSize <= kMinPart) partSize = kMinPart;
  // The count is worked out again from the chosen size, rounding up, and can differ from the
  // tag's: 20 MiB at 7 MiB gives 3, but 6 MiB tagged with 3 parts is raised to 5 MiB parts and
  // gives 2.
  return {static_cast<int>((size + partSize - 1) / partSize), partSize};
}

PartLayout S3ClientFileOps::ProcessETags(const std::shared_ptr<S3Client>& client, CLOUDURI uri, uint32_t flags) {
  auto sdk = UsableSdkClient(client, "ProcessETags");
  s3::HeadObjectRequest request;
  request.bucket = uri.bucket;
  request.key = S3ObjectKey(uri);
  if (!sdk || RefuseEmptyKey(request.key, "ProcessETags")) return {};
  S3RequestOptions settings = S3ClientManager::ParseS3Options();
  // An object encrypted with a customer key answers a HeadObject only when that key is sent along.
  if (!settings.readKeyAlgorithm.empty()) request.customerKey = ReadCustomerKey(settings);
  s3::CallOptions options = NamedRetryCallOptions(*client);
  auto outcome = RunNamed(
      "ProcessETags", "HeadObject", (flags & kLongRetry) ? kLongAttempts : 1,
      [&] { return sdk->HeadObject(request, options); }, Succeeded<s3::S3Outcome<s3::ObjectInfo>>, true);
  if (!outcome.ok()) {
    CloudLogPrintf(LOG_DEBUG, "Failed to process tags for %s: %s", request.key.c_str(),
                   outcome.error().message.c_str());
    errno = S3Errno(outcome.error());
    return {};
  }
  return PartLayoutFromETag(outcome.value().etag, outcome.value().contentLength);
}

// Deletes in passes: the first takes all keys, each later one only those that failed before.
// Returns the "bucket/key" paths still not deleted; an empty list means nothing is left to do.
std::vector<std::string> S3ClientFileOps::BatchRemoveBucketObjects(
    const std::shared_ptr<S3Client>& client, const std::string& bucket, const std::vector<CLOUDURI>& locations,
    const std::function<bool(const std::string& key)>& stillDoomed) {
  std::vector<std::string> work;
  work.reserve(locations.size());
  for (const CLOUDURI& uri : locations) work.push_back(S3ObjectKey(uri));
  auto reported = [&bucket](const std::vector<std::string>& keys) {
    std::vector<std::string> paths;
    paths.reserve(keys.size());
    for (const std::string& key : keys) paths.push_back(bucket + "/" + key);
    return paths;
  };

  auto sdk = UsableSdkClient(client, "BatchRemoveBucketObjects");
  // Nothing was sent, so every key is reported as failed.
  if (!sdk) return reported(work);
  RetryHelper policy("S3ClientFileOps::BatchRemoveBucketObjects", 32, 100, 10000);
  s3::CallOptions options = NamedRetryCallOptions(*client);
  // Once the server throttled, the passes count against the larger budget
  // for the rest of the call.
  bool throttled = false;
  // Collects the failures of all batches in one pass, and must be empty when a pass starts.
  std::vector<std::string> failed;
  for (;;) {
    for (size_t first = 0; first < work.size(); first += kBatchKeys) {
      s3::DeleteObjectsRequest request;
      request.bucket = bucket;
      request.quiet = false;
      size_t last = std::min(work.size(), first + kBatchKeys);
      request.keys.assign(work.begin() + static_cast<std::ptrdiff_t>(first),
                          work.begin() + static_cast<std::ptrdiff_t>(last));
      auto outcome = sdk->DeleteObjects(request, options);
      if (outcome.ok()) {
        // A successful reply can still carry errors for single keys, so the outcome alone does not
        // prove the deletion.
        for (const s3::DeleteError& error : outcome.value().errors) {
          failed.push_back(error.key);
          CloudLogPrintf(LOG_DEBUG, "Failed to delete %s/%s Message: '%s' - Adding to failed for retry",
                         bucket.c_str(), error.key.c_str(), error.message.c_str());
          if (error.code == "TooManyRequests") throttled = true;
        }
      } else {
        CloudLogPrintf(LOG_DEBUG, "Batch remove request failed for bucket %s, retrying: %s", bucket.c_str(),
                       outcome.error().message.c_str());
        // A failed request does not tell which keys are gone, so the whole batch goes again; S3
        // accepts deleting a key that no longer exists.
        failed.insert(failed.end(), request.keys.begin(), request.keys.end());
      }
    }
    if (failed.empty()) return {};
    // Leaves before the swap, so that failed still holds the keys of the last pass for the report
    // below.
    if (!policy.NextAttempt(throttled ? RetryHelper::kThrottled : RetryHelper::kOrdinaryFailure)) break;
    work.swap(failed);
    failed.clear();
    // A pass may come seconds after the removal: an object made again at
    // the key meanwhile must not be deleted by it.
    if (stillDoomed) std::erase_if(work, [&](const std::string& key) { return !stillDoomed(key); });
    // The remaining keys are no longer meant to be deleted, which counts as success.
    if (work.empty()) return {};
  }
  for (const std::string& key : failed) CloudLogPrintf(LOG_ERROR, "Failed to delete %s/%s", bucket.c_str(), key.c_str());
  return reported(failed);
}

// Sends one delete per location, in order, and goes on after a failure. Flags of 0 give each the
// shorter budget of 32 attempts.
std::vector<std::string> S3ClientFileOps::DeleteQueuedObjects(const std::shared_ptr<S3Client>& client,
                                                              const std::string& bucket,
                                                              const std::vector<CLOUDURI>& locations,
                                                              bool directories) {
  std::vector<std::string> failed;
  for (const CLOUDURI& uri : locations) {
    int result = directories ? RmDir(client, uri, 0) : Rm(client, uri, 0);
    if (result == 0) continue;
    // The path is the plain object key even for directories: "dir/sub" is deleted as "dir/sub/"
    // but reported without the added slash.
    failed.push_back(bucket + "/" + S3ObjectKey(uri));
    CloudLogPrintf(LOG_ERROR, "Failed to delete %s", failed.back().c_str());
  }
  return failed;
}
