/*
 * Runs small trial operations against a store and turns their outcomes into the verdict fields
 * that EncodeCaps reads. The name and length probes go through CheckFileNameSupport, which puts a
 * small object and deletes it again; the copy, bulk-delete and range probes put their own objects
 * and then try one request on them. A Checked flag tells a tested verdict from the initial false,
 * so EncodeCaps looks at it first. Cleanup polls until the object is gone, and a failed cleanup
 * prints a warning without changing the verdict.
 */
#include "credmgr/FeatureDetect.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "credmgr/S3Cloud.h"

namespace tavo::credmgr {

namespace {
// How long a deleted test object may stay visible.
constexpr int kDeleteWaitAttempts = 20;
// Twenty pauses of 250 ms add up to 5 seconds, on top of the time the HEAD requests take.
constexpr auto kDeleteWaitInterval = std::chrono::milliseconds(250);

std::shared_ptr<const http::BodySource> SmallBody() { return std::make_shared<http::StringBody>(kTestBody); }

// An empty result means the object was stored; otherwise the error is returned unprinted, so that
// the caller decides what to say.
std::optional<ProbeError> PutSmall(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key) {
  s3::PutObjectRequest put;
  put.bucket = bucket;
  put.key = key;
  put.body = SmallBody();
  auto done = client.PutObject(put);
  if (done.ok()) return std::nullopt;
  return FromS3(done.error());
}

// The binary search of the path-element probe: the longest accepted
// length in [low, high], or -1.
int64_t SearchElementLength(s3::S3ProtocolClient& client, const std::string& bucket, int64_t low, int64_t high) {
  // Assumes that a store taking one length also takes the shorter ones. With a limit of 100 and
  // the range 20 to 255, the lengths tried are 137, 78, 107, 92, 99, 103, 101 and 100. Each try is
  // a real PUT, and -1 stays when none is accepted.
  int64_t result = -1;
  while (high >= low) {
    const int64_t mid = (low + high) / 2;
    if (CheckFileNameSupport(client, bucket, GetLongPathElement(mid, -1))) {
      result = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return result;
}
}  // namespace

size_t FiniteReader::ReadAt(uint64_t offset, char* dst, size_t len) const {
  // This test must come before the subtraction below, which is unsigned and would wrap for an
  // offset past the end. With a size of 1024, an offset of 1000 and a len of 100, 24 bytes are
  // written.
  if (offset >= Size()) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len, Size() - offset));
  std::memset(dst, 0, n);
  return n;
}

ProbeError FromS3(const s3::S3Error& e) { return {e.kind == s3::S3ErrorKind::Service, e.code, S3ErrorText(e)}; }

void ProbeSay(const std::string& line) {
  static std::mutex mu;  // keeps the lines of concurrent probes whole
  std::lock_guard<std::mutex> lock(mu);
  std::printf("%s\n", line.c_str());
  // Flushed under the lock, so a line shows up at once even when standard output is a pipe.
  std::fflush(stdout);
}

void CleanUpTestObject(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key) {
  if (Error e = DeleteTempObject(client, bucket, key))
    ProbeSay("[warning] unable to delete temporary file, please delete '" + key + "' at your own discretion\n" + *e);
}

// The verdict rests on the PUT alone: an object that was stored but could not be deleted still
// counts as accepted.
bool CheckFileNameSupport(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key) {
  if (std::optional<ProbeError> failed = PutSmall(client, bucket, key)) {
    ProbeSay(failed->text);
    return false;
  }
  CleanUpTestObject(client, bucket, key);
  return true;
}

Error DeleteTempObject(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key) {
  auto deleted = client.DeleteObject(bucket, key);
  if (!deleted.ok()) {
    const std::string text = S3ErrorText(deleted.error());
    ProbeSay("[warning] failed deleting temp file '" + key + "'\n" + text);
    return text;
  }
  s3::HeadObjectRequest head;
  head.bucket = bucket;
  head.key = key;
  // The HEAD comes before the pause, so a store that deletes at once costs no waiting. Only a
  // not-found answer ends the loop early; another HEAD failure is retried like an object that is
  // still visible.
  for (int i = 0; i < kDeleteWaitAttempts; ++i) {
    auto seen = client.HeadObject(head);
    if (!seen.ok() && seen.error().IsNotFound()) return {};
    std::this_thread::sleep_for(kDeleteWaitInterval);
  }
  return "timed out waiting for '" + key + "' to be deleted";
}

void AbortMultipart(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key,
                    const std::string& uploadId) {
  // Callers may pass the id of an upload that was never created; it is empty and there is nothing
  // to abort.
  if (uploadId.empty()) return;
  auto aborted = client.AbortMultipartUpload(bucket, key, uploadId);
  if (aborted.ok()) return;
  ProbeSay("[warning] failed aborting multipart upload. you may need to manually abort a multipart upload request "
           "for '" + key + "' in bucket '" + bucket + "' to avoid incurringfurther charges\nUploadID: " + uploadId +
           "\n" + S3ErrorText(aborted.error()));
}

std::string GetLongPathElement(int64_t length, int64_t interval) {
  const std::string prefix = kTestPrefix;
  const bool slashes = interval >= 2;
  int64_t start = std::min<int64_t>(static_cast<int64_t>(prefix.size()), length);
  // The prefix is 24 characters long, so a shorter interval cuts it to leave room for the first
  // slash. Interval 10 keeps 9 characters and puts the slash at index 9.
  if (slashes && interval <= 24) start = std::min(start, interval - 1);
  std::string key = prefix.substr(0, static_cast<size_t>(std::max<int64_t>(start, 0)));
  for (int64_t i = start; i < length; ++i)
    key += slashes && (i + 1) % interval == 0 ? '/' : static_cast<char>('a' + i % 26);
  if (static_cast<int64_t>(key.size()) > length) key.resize(static_cast<size_t>(length));
  // A key must not end in a slash, so the slash moves one place forward and a letter follows it;
  // the length stays the same.
  if (key.size() >= 2 && key.back() == '/') key.replace(key.size() - 2, 2, "/a");
  return key;
}

bool Features::CheckMetadataCharsetSupport(Client& client, const std::string& bucket) {
  std::string characters;
  // The range from space to tilde has 95 characters; without the four excluded here 91 remain,
  // which the slices of 38, 38 and 15 below cover exactly.
  for (char c = ' '; c <= '~'; ++c)
    if (!std::strchr("./:\\", c)) characters += c;
  for (const auto& [at, n] : {std::pair<size_t, size_t>{0, 38}, {38, 38}, {76, 15}}) {
    if (!CheckFileNameSupport(client, bucket, kTestPrefix + characters.substr(at, n))) {
      CharsetSupport = false;
      CharsetSupportChecked = true;
      return false;
    }
  }
  CharsetSupport = CharsetSupportChecked = true;
  return true;
}

void Features::CheckLongKeysSupport(Client& client, const std::string& bucket) {
  constexpr size_t kLength = 1024, kEvery = 255;
  // A slash and a new prefix go in whenever the size reaches a multiple of 255, so no path element
  // is longer than 255 characters and the total length is what gets tested. The last insertion, at
  // 1020, overshoots to 1045, hence the resize.
  std::string key = kTestPrefix;
  while (key.size() < kLength) key += key.size() % kEvery == 0 ? "/" + std::string(kTestPrefix) : "_";
  key.resize(kLength);
  LongKeySupport = CheckFileNameSupport(client, bucket, key);
  LongKeySupportChecked = true;
}

int64_t Features::CheckLongPathElementSupport(Client& client, const std::string& bucket) {
  constexpr int64_t kFirst = 255, kLow = 20, kBelow = 4096;
  if (CheckFileNameSupport(client, bucket, GetLongPathElement(kFirst, -1))) {
    LongPathElementMaxLen = kFirst;
    // The lengths run 255, 511, 1023, 2047, 4095. Keeping the form 2^n - 1 lets the refused length
    // give back the previous one: for 1023, (1023 + 1) / 2 - 1 is 511, where the binary search
    // starts.
    for (int64_t length = kFirst; length < kBelow; length = length * 2 + 1) {
      if (!CheckFileNameSupport(client, bucket, GetLongPathElement(length, -1))) {
        LongPathElementMaxLen = SearchElementLength(client, bucket, (length + 1) / 2 - 1, length);
        break;
      }
      LongPathElementMaxLen = length;
    }
  } else {
    LongPathElementMaxLen = SearchElementLength(client, bucket, kLow, kFirst);
  }
  LongPathElementChecked = true;
  return LongPathElementMaxLen;
}

bool Features::CheckServerSideCopy(Client& client, const std::string& bucket, const std::string& source,
                                   const std::string& copy) {
  if (std::optional<ProbeError> failed = PutSmall(client, bucket, source)) {
    ProbeSay(failed->text);
    return false;
  }
  s3::CopyObjectRequest request;
  request.sourceBucket = request.bucket = bucket;
  request.sourceKey = source;
  request.key = copy;
  auto copied = client.CopyObject(request);
  // Set only once the copy has been tried, so a failed PUT of the source leaves no verdict.
  ServerSideCopySupportChecked = true;
  if (!copied.ok()) {
    ProbeSay("[info] failed testing for server side copy:\n" + S3ErrorText(copied.error()));
    ServerSideCopySupport = false;
    return false;
  }
  CleanUpTestObject(client, bucket, source);
  CleanUpTestObject(client, bucket, copy);
  ServerSideCopySupport = true;
  return true;
}

bool Features::CheckMultiObjectsDelete(Client& client, const std::string& bucket, const std::string& name) {
  const std::string first = kTestPrefix + name + "0", second = kTestPrefix + name + "1";
  for (const std::string& key : {first, second}) {
    if (std::optional<ProbeError> failed = PutSmall(client, bucket, key)) {
      ProbeSay(failed->text);
      return false;
    }
  }
  s3::DeleteObjectsRequest request;
  request.bucket = bucket;
  request.keys = {first, second};
  auto deleted = client.DeleteObjects(request);
  MultiObjectsDeleteChecked = true;
  // A store may answer 200 and still refuse each key.
  const bool ok = deleted.ok() && deleted.value().errors.empty();
  // The bulk request has removed both objects here, so no cleanup follows; on failure they are
  // deleted one by one below.
  if (ok) {
    MultiObjectsDelete = true;
    return true;
  }
  ProbeSay(deleted.ok() ? deleted.value().errors[0].code + ": " + deleted.value().errors[0].message
                        : S3ErrorText(deleted.error()));
  MultiObjectsDelete = false;
  CleanUpTestObject(client, bucket, first);
  CleanUpTestObject(client, bucket, second);
  return false;
}

bool Features::CheckRangeDownload(Client& client, const std::string& bucket, const std::string& key) {
  if (std::optional<ProbeError> failed = PutSmall(client, bucket, key)) {
    ProbeSay(failed->text);
    return false;
  }
  s3::GetObjectRequest get;
  get.bucket = bucket;
  get.key = key;
  // The end of a byte range is inclusive: this asks for the first ten bytes of the 27-byte body.
  get.range = "bytes=0-9";
  auto got = client.GetObject(get);
  if (got.ok()) {
    CleanUpTestObject(client, bucket, key);
    RangeDownloadSupport = RangeDownloadSupportChecked = true;
    return true;
  }
  const ProbeError failed = FromS3(got.error());
  // Only an answer from the store counts as a refusal. A request that failed on the way leaves the
  // flag unset, so EncodeCaps does not report a limit that was never observed.
  if (failed.service) {
    ProbeSay("[warn] " + failed.text);
    RangeDownloadSupport = false;
    RangeDownloadSupportChecked = true;
  } else {
    ProbeSay(failed.text);
  }
  return false;
}

std::string Features::EncodeCaps() const {
  std::string out;
  if (CharsetSupportChecked && !CharsetSupport) out += "posix=false\n";
  if (MultiPartUploadSupportChecked && !MultiPartUploadSupport) out += "no-multipart-upload\n";
  // The chunk sizes are written whenever they were measured, unlike the other lines, which appear
  // only for a negative verdict. The long-key and path-element results have no line here.
  if (MultiPartUploadChunkSizesChecked) {
    out += "min-chunk-size=" + std::to_string(MultiPartUploadChunkSizes.MinMB) + "\n";
    out += "max-chunk-size=" + std::to_string(MultiPartUploadChunkSizes.MaxMB) + "\n";
  }
  if (ServerSideCopySupportChecked && !ServerSideCopySupport) out += "no-remote-copy\n";
  if (ServerSideCopyPartSupportChecked && !ServerSideCopyPartSupport) out += "no-copy-part\n";
  if (RangeDownloadSupportChecked && !RangeDownloadSupport) out += "no-range-download\n";
  if (MultiObjectsDeleteChecked && !MultiObjectsDelete) out += "no-delete-objects\n";
  return out;
}

}  // namespace tavo::credmgr
