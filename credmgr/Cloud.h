// What the commands know of a cloud provider without knowing which one:
// the provider interface Cloud, the report of one bucket BucketInfo, and
// the three forms of a bucket name (the URI a user types, provider code
// and bucket, the store's entry name). A Cloud lives for one command and
// is driven from the command's thread; only its bucket detection runs
// workers of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "credmgr/Console.h"
#include "credmgr/Failure.h"

namespace tavo::credmgr {

struct BucketInfo {
  std::string Name;       // Azure: account + "_" + container
  std::string Region;     // S3 only
  std::string Timestamp;  // creation time, decimal seconds since 1970; empty when unknown
  std::string Project;    // GCS only
  std::string Billing;    // S3: "BucketOwner" or "requester"
};

struct ImportedPairings {
  std::vector<std::string> names;  // pairing files written ("alpha.s3c")
  std::vector<std::pair<std::string, std::string>> billing;  // pairing file name, billing label
  Error error;
};

class Cloud {
 public:
  virtual ~Cloud() = default;
  virtual std::string Provider() const = 0;  // "s3", "gs" or "az"
  virtual void SetCredPath(const std::string& relativePath) = 0;
  // Stores the user's file (already a private copy) in the store.
  virtual Error ImportCredFile(const std::string& home, const std::string& path, Spinner& spinner) = 0;
  // The usable buckets the credentials see, at most workers checks at once.
  virtual std::vector<BucketInfo> AvailableBuckets(Spinner& spinner, int workers, Error* error) = 0;
  virtual ImportedPairings ImportBuckets(const std::string& home, const std::vector<BucketInfo>& buckets,
                                         Spinner& spinner) = 0;
  // Records in the stored credential file what the import learnt.
  virtual Error FinalizeImport(const std::string& home) = 0;
  // The bucket's report when these credentials can use it.
  virtual std::optional<BucketInfo> AvailableBucket(const std::string& bucket, Spinner& spinner) = 0;
  // Writes the bucket's POSIX mode marks ("tavoposix", "tavoposixmetadata").
  virtual Error SetPosixMode(const std::string& bucket, bool enable, bool unset, bool metadata, bool permissive) = 0;
};

// Runs task(0) … task(count - 1), each once, on at most workers threads
// (at least one); returns when every task is done.
void RunOnWorkers(int count, int workers, const std::function<void(int)>& task);
// One progress line of bucket detection: "%d/%d %.2f %s \n" with the
// position counted from 1, the total, the percentage and the name.
void PrintProgressLine(int position, int total, const std::string& name);

// The POSIX mode marks, as tags (S3), labels (GCS) or container metadata
// (Azure), and the mode value every provider derives from the switches.
inline constexpr const char kPosixMark[] = "tavoposix";
inline constexpr const char kPosixMetadataMark[] = "tavoposixmetadata";
inline std::string PosixModeValue(bool enable, bool permissive) {
  if (enable) return "true";
  return permissive ? "permissive" : "false";
}

// "s3://b", "s3://b/" -> ("s3", "b"); see the .cpp for the access point,
// Azure and "not a bucket" forms. Failures: "[Error] Invalid URI provided"
// or the confirmation's.
struct ProcessedUri {
  std::string provider;
  std::string bucket;
};
Result<ProcessedUri> ProcessURI(const std::string& uri);
// "s3://b" -> "b.s3c", "az://acct/cont" -> "acct_cont.azc".
Result<std::string> URIToLocalURI(const std::string& uri);
// "b.s3c" -> "s3://b", "acct_cont.azc" -> "az://acct/cont".
std::string LocalURIToURI(const std::string& entry);

}  // namespace tavo::credmgr
