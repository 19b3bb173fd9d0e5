// What an S3-compatible store really implements, found by small real
// operations on test objects at the top of one bucket, all named
// ".DeleteMe_featuredetect_…" so that leftovers can be found by hand. Each
// probe records its verdict in its own fields of one Features record, so
// the probes may run on different threads at once; a probe never fails:
// failures are printed on standard output and become a false verdict, no
// verdict, or no chunk sizes. EncodeCaps gives the capability lines that
// the stored credential file takes for the file-system core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/http/HttpTypes.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "credmgr/Failure.h"

namespace tavo::credmgr {

inline const char* const kTestPrefix = ".DeleteMe_featuredetect_";
inline const char* const kTestBody = "FEATURE-DETECTION-DELETE-ME";  // 27 bytes

// Length zero bytes, made as they are read: large part bodies hold no memory.
class FiniteReader final : public http::BodySource {
 public:
  explicit FiniteReader(int64_t length) : length_(length) {}
  uint64_t Size() const override { return static_cast<uint64_t>(length_); }
  size_t ReadAt(uint64_t offset, char* dst, size_t len) const override;

 private:
  int64_t length_;
};

struct ChunkSizes {
  int64_t MinMB = 0;
  int64_t MaxMB = 0;
};

class Features {
 public:
  using Client = s3::S3ProtocolClient;

  bool CheckMetadataCharsetSupport(Client& client, const std::string& bucket);
  void CheckLongKeysSupport(Client& client, const std::string& bucket);
  // The longest path element the store accepts, or -1.
  int64_t CheckLongPathElementSupport(Client& client, const std::string& bucket);
  bool CheckServerSideCopy(Client& client, const std::string& bucket, const std::string& source,
                           const std::string& copy);
  // Needs the multipart limits checked first.
  bool CheckServerSideMultipartCopy(Client& client, const std::string& bucket, const std::string& source,
                                    const std::string& copy);
  bool CheckMultiObjectsDelete(Client& client, const std::string& bucket, const std::string& name);
  bool CheckRangeDownload(Client& client, const std::string& bucket, const std::string& key);
  // largest (MiB) 0 or less: 200; rounds 0 or less: 3. {0, 0} when nothing
  // could be found out.
  ChunkSizes CheckMultipartUploadChunkSizeLimits(Client& client, const std::string& bucket, int64_t largest,
                                                 int64_t rounds);
  // One line each: "posix=false", "no-multipart-upload", "min-chunk-size=N",
  // "max-chunk-size=N", "no-remote-copy", "no-copy-part",
  // "no-range-download", "no-delete-objects"; only verdicts that limit.
  std::string EncodeCaps() const;

  bool CharsetSupport = false, CharsetSupportChecked = false;
  bool LongKeySupport = false, LongKeySupportChecked = false;
  int64_t LongPathElementMaxLen = 0;
  bool LongPathElementChecked = false;
  bool MultiPartUploadSupport = false, MultiPartUploadSupportChecked = false;
  ChunkSizes MultiPartUploadChunkSizes;
  bool MultiPartUploadChunkSizesChecked = false;
  bool RangeDownloadSupport = false, RangeDownloadSupportChecked = false;
  bool ServerSideCopySupport = false, ServerSideCopySupportChecked = false;
  bool ServerSideCopyPartSupport = false, ServerSideCopyPartSupportChecked = false;
  bool MultiObjectsDelete = false, MultiObjectsDeleteChecked = false;
};

// A probe's view of a failed request: whether the store answered, its
// code, and the text that is printed.
struct ProbeError {
  bool service = false;
  std::string code;
  std::string text;
};
ProbeError FromS3(const s3::S3Error& e);

// PUT of the 27-byte body under key, then its deletion: whether the store
// took the key.
bool CheckFileNameSupport(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key);
// DeleteObject, then a bounded wait until HeadObject no longer finds it.
Error DeleteTempObject(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key);
// DeleteTempObject after a probe: a failure is only a warning.
void CleanUpTestObject(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key);
void AbortMultipart(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key,
                    const std::string& uploadId);
// A two-part upload (part 1 of part1Bytes zeros, part 2 of 1 KiB), then
// its deletion.
std::optional<ProbeError> CheckMultipartUpload(s3::S3ProtocolClient& client, const std::string& bucket,
                                               const std::string& key, int64_t part1Bytes);
// A key of length characters: the test prefix, then letters, with "/"
// every interval characters when interval is at least 2.
std::string GetLongPathElement(int64_t length, int64_t interval);
// Prints one line on standard output (probes run on several threads).
void ProbeSay(const std::string& line);

}  // namespace tavo::credmgr
