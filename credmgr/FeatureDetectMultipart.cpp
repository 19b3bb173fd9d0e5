// The multipart probes: the smallest and largest part sizes a store
// takes, found by real uploads of zero bytes, and server-side part copy.
#include <future>

#include "credmgr/FeatureDetect.h"
#include "credmgr/S3Cloud.h"

namespace tavo::credmgr {

namespace {
constexpr int64_t kMiB = 1024 * 1024;
// Used when the caller gives no positive limit or round count; the limit is in MiB.
constexpr int64_t kDefaultLargest = 200;
constexpr int64_t kDefaultRounds = 3;
constexpr int64_t kDoublingSizes[] = {1, 2, 4, 8, 16, 32};
// A code made up here rather than sent by a store. It marks the one Create failure that Create
// does not print, so a caller can tell whether the text still has to be shown.
const char kEmptyUploadId[] = "EmptyUploadId";
const char kUnexpected[] = "unexpected error while detecting minimum chunk size\n";

// TooSmall and TooLarge steer the size searches; Other says nothing about size, so no search can
// continue from it.
enum class Trial { Works, TooSmall, TooLarge, Other };

struct TrialResult {
  Trial verdict;
  std::string text;
};

// The size is part of the key, so trials of different sizes use different objects: 8 gives a name
// ending in "cs8". The two size codes count only when the store itself answered.
TrialResult TryPartSize(s3::S3ProtocolClient& client, const std::string& bucket, int64_t mib) {
  const std::string key = std::string(kTestPrefix) + "multipart_upload_cs" + std::to_string(mib);
  std::optional<ProbeError> failed = CheckMultipartUpload(client, bucket, key, mib * kMiB);
  if (!failed) return {Trial::Works, ""};
  if (failed->service && failed->code == "EntityTooSmall") return {Trial::TooSmall, failed->text};
  if (failed->service && failed->code == "EntityTooLarge") return {Trial::TooLarge, failed->text};
  return {Trial::Other, failed->text};
}

// Holds either an id or an error; with an error the id is empty, which makes a following
// AbortMultipart do nothing.
struct Upload {
  std::string uploadId;
  std::optional<ProbeError> error;
};

Upload Create(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key) {
  s3::CreateMultipartUploadRequest request;
  request.bucket = bucket;
  request.key = key;
  auto created = client.CreateMultipartUpload(request);
  if (!created.ok()) {
    ProbeError e = FromS3(created.error());
    ProbeSay(e.text);
    return {"", e};
  }
  // Without an id no part could be sent or aborted, so a successful answer that lacks one is
  // treated as a failure.
  if (created.value().uploadId.empty()) {
    const std::string text = "[error] CreateMultipartUpload returned an empty UploadId";
    return {"", ProbeError{false, kEmptyUploadId, text}};
  }
  return {created.value().uploadId, std::nullopt};
}

std::optional<ProbeError> Complete(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key,
                                   const std::string& uploadId, const std::string& etag1, const std::string& etag2) {
  s3::CompleteMultipartUploadRequest request;
  request.bucket = bucket;
  request.key = key;
  request.uploadId = uploadId;
  // S3 expects the parts in ascending order, each with the ETag its upload returned. It checks the
  // minimum part size at this step, so EntityTooSmall may first appear here, after both parts were
  // accepted.
  request.parts = {{1, etag1}, {2, etag2}};
  auto completed = client.CompleteMultipartUpload(request);
  if (completed.ok()) return std::nullopt;
  return FromS3(completed.error());
}

// Both parts at once; the outcome of part 1, then of part 2.
template <class Send>
std::pair<s3::S3Outcome<s3::CopyResult>, s3::S3Outcome<s3::CopyResult>> BothParts(Send send) {
  // Part 2 runs on its own thread and part 1 on the caller's, so send must allow two calls at
  // once. The future is waited for before returning, which keeps the caller's variables alive for
  // as long as send refers to them.
  auto second = std::async(std::launch::async, send, 2);
  auto first = send(1);
  return {std::move(first), second.get()};
}

}  // namespace

std::optional<ProbeError> CheckMultipartUpload(s3::S3ProtocolClient& client, const std::string& bucket,
                                               const std::string& key, int64_t part1Bytes) {
  Upload upload = Create(client, bucket, key);
  if (upload.error) {
    AbortMultipart(client, bucket, key, upload.uploadId);
    return upload.error;
  }
  auto [one, two] = BothParts([&](int part) {
    s3::UploadPartRequest request;
    request.bucket = bucket;
    request.key = key;
    request.uploadId = upload.uploadId;
    request.partNumber = part;
    // S3 exempts the last part from the minimum size, so 1 KiB is enough for part 2 and the size
    // of part 1 alone decides the outcome.
    request.body = std::make_shared<FiniteReader>(part == 1 ? part1Bytes : 1024);
    return client.UploadPart(request);
  });
  if (!one.ok() || !two.ok()) {
    // A store keeps the parts of an unfinished upload, so every failure after Create has to abort
    // it. When both parts failed, the error of part 1 is the one reported.
    AbortMultipart(client, bucket, key, upload.uploadId);
    return FromS3(!one.ok() ? one.error() : two.error());
  }
  if (std::optional<ProbeError> failed =
          Complete(client, bucket, key, upload.uploadId, one.value().etag, two.value().etag)) {
    AbortMultipart(client, bucket, key, upload.uploadId);
    return failed;
  }
  CleanUpTestObject(client, bucket, key);
  return std::nullopt;
}

ChunkSizes Features::CheckMultipartUploadChunkSizeLimits(Client& client, const std::string& bucket, int64_t largest,
                                                         int64_t rounds) {
  if (largest <= 0) largest = kDefaultLargest;
  if (rounds <= 0) rounds = kDefaultRounds;

  // First stage: double the size until one works. With a minimum of 5 MiB, the sizes 1, 2 and 4
  // are too small and 8 works, so hi becomes 8.
  int64_t hi = 0;
  for (int64_t size : kDoublingSizes) {
    TrialResult trial = TryPartSize(client, bucket, size);
    if (trial.verdict == Trial::Works) {
      hi = size;
      break;
    }
    if (trial.verdict != Trial::TooSmall) {
      ProbeSay("[error] " + std::string(kUnexpected) + trial.text);
      // Returns before a field is written, so this call records no chunk sizes.
      return {};
    }
  }
  if (hi == 0) {
    // No size worked: there is no smallest part size to record, and a
    // guess would be one the store is known to refuse.
    ProbeSay("[warning] this shouldn't happen - 64MiB is too small for multipart upload minimum chunk size");
    return {};
  }

  // Second stage: halve the gap between a refused and an accepted size. From 4 and 8, 6 works, 5
  // works and 4 is refused, so both ends meet at 5 after three rounds. hi is a size that worked
  // throughout, so it stays usable when the rounds run out first.
  int64_t low = hi / 2;
  int64_t round = 0;
  for (; round < rounds && low != hi; ++round) {
    const int64_t mid = (low + hi) / 2;
    TrialResult trial = TryPartSize(client, bucket, mid);
    if (trial.verdict == Trial::Works) {
      hi = mid;
    } else if (trial.verdict == Trial::TooSmall) {
      low = mid + 1;
    } else {
      ProbeSay("[warning] " + std::string(kUnexpected) + trial.text);
      // An unclear failure ends the narrowing but keeps hi; the search for the largest size still
      // follows.
      break;
    }
  }
  if (low == hi && round < rounds)
    ProbeSay("Found minimum chunk size of " + std::to_string(hi) + "MB, skipping rest of iteration(s)");

  // Third stage: halve downwards from the limit and take the first size that works. This is a
  // lower estimate: if a store allows 120 MiB, 200 is refused and 100 is recorded. When the limit
  // is not above hi, the loop does not run and max becomes hi.
  int64_t max = 0;
  int64_t f = largest;
  while (f > hi) {
    TrialResult trial = TryPartSize(client, bucket, f);
    if (trial.verdict == Trial::Works) {
      max = f;
      break;
    }
    if (trial.verdict != Trial::TooLarge) {
      ProbeSay("[error] " + std::string(kUnexpected) + trial.text);
      return {};
    }
    f /= 2;
  }
  if (max == 0) {
    // Every size above the smallest was refused as too large: the
    // smallest is the only size known to work.
    if (f < largest)
      ProbeSay("[warning] this shouldn't happen - " + std::to_string(f) +
               "MiB is too large for multipart upload maximum chunk size");
    max = hi;
  }
  // The fields are written together at the end, so CheckServerSideMultipartCopy must run after
  // this method and not beside it.
  MultiPartUploadSupport = MultiPartUploadSupportChecked = true;
  MultiPartUploadChunkSizesChecked = true;
  MultiPartUploadChunkSizes = {hi, max};
  return MultiPartUploadChunkSizes;
}

bool Features::CheckServerSideMultipartCopy(Client& client, const std::string& bucket, const std::string& source,
                                            const std::string& copy) {
  if (!MultiPartUploadSupportChecked || !MultiPartUploadChunkSizesChecked) {
    ProbeSay("[warning] must check multipart upload support and multipart chunk sizes before checking server-side "
             "multipart copy");
    return false;
  }
  if (!MultiPartUploadSupport) return false;
  // The source holds two parts of the smallest accepted size, so neither copied range can be
  // refused as too small.
  const int64_t part = MultiPartUploadChunkSizes.MinMB * kMiB;
  s3::PutObjectRequest put;
  put.bucket = bucket;
  put.key = source;
  put.body = std::make_shared<FiniteReader>(2 * part);
  if (auto done = client.PutObject(put); !done.ok()) {
    ProbeSay(S3ErrorText(done.error()));
    return false;
  }
  Upload upload = Create(client, bucket, copy);
  if (upload.error) {
    // Create has already printed the other failures, so only the empty id is reported here.
    if (upload.error->code == kEmptyUploadId) ProbeSay(upload.error->text);
    AbortMultipart(client, bucket, copy, upload.uploadId);
    return false;
  }
  auto [one, two] = BothParts([&](int number) {
    s3::UploadPartCopyRequest request;
    request.sourceBucket = request.bucket = bucket;
    request.sourceKey = source;
    request.key = copy;
    request.uploadId = upload.uploadId;
    request.partNumber = number;
    // Both ends are inclusive. With parts of 5 MiB, part 1 covers bytes 0 to 5242879 and part 2
    // covers 5242880 to 10485759.
    request.sourceRange = s3::ByteRangeHeader((number - 1) * part, number * part - 1);
    return client.UploadPartCopy(request);
  });
  // From here on the store has been asked to copy, so a failure is a verdict; the returns above
  // leave the flag unset.
  ServerSideCopyPartSupportChecked = true;
  if (!one.ok() || !two.ok()) {
    AbortMultipart(client, bucket, copy, upload.uploadId);
    ServerSideCopyPartSupport = false;
    ProbeSay(S3ErrorText(!one.ok() ? one.error() : two.error()));
    return false;
  }
  if (std::optional<ProbeError> failed =
          Complete(client, bucket, copy, upload.uploadId, one.value().etag, two.value().etag)) {
    AbortMultipart(client, bucket, copy, upload.uploadId);
    ProbeSay(failed->text);
    ServerSideCopyPartSupport = false;
    return false;
  }
  CleanUpTestObject(client, bucket, source);
  CleanUpTestObject(client, bucket, copy);
  ServerSideCopyPartSupport = true;
  return true;
}

}  // namespace tavo::credmgr
