// One bucket of the S3 provider client: the pair command's access check
// with the bucket's creation time, and the POSIX mode marks that setposix
// writes as bucket tags.
#include <cstdio>

#include "credmgr/Console.h"
#include "credmgr/S3Cloud.h"
#include "credmgr/Text.h"

namespace tavo::credmgr {

std::string S3Cloud::CreationTime(const std::string& bucket) {
  auto listed = session_->ListBuckets();
  if (!listed.ok()) return {};
  for (const s3::BucketInfo& entry : listed.value().buckets)
    if (entry.name == bucket) return EpochSecondsText(entry.creationDate);
  return {};
}

std::optional<BucketInfo> S3Cloud::AvailableBucket(const std::string& bucket, Spinner&) {
  std::optional<BucketInfo> info = AccessCheck(session_, bucket, true, "BucketOwner");
  if (!info) return std::nullopt;
  info->Timestamp = CreationTime(bucket);
  // Recorded where the pair command pointed the client: the stored file.
  if (pathStyle_.load() == 2) (void)FinalizeImport("");
  return info;
}

Error S3Cloud::SetPosixMode(const std::string& bucket, bool enable, bool unset, bool metadata, bool permissive) {
  std::shared_ptr<s3::S3ProtocolClient> session = session_;
  const bool accessPoint = IsAccessPoint(bucket);
  if (accessPoint) {
    const std::string region = AccessPointRegion(bucket);
    if (region.empty()) return "invalid URI " + bucket;
    session = Derived(session_, region, false);
  }
  s3::TagSet tags;
  auto got = session->GetBucketTagging(bucket);
  if (got.ok()) {
    tags = got.value();
  } else {
    const std::string code = S3ErrorCode(got.error());
    if (code == "BucketRegionError" && !accessPoint) {
      Result<std::string> region = EnquireRegion(session, bucket);
      if (region.ok() && region.value != settings_.region) {
        settings_.region = region.value;
        session_ = Derived(session_, region.value, pathStyle_.load() != 0);
        return SetPosixMode(bucket, enable, unset, metadata, permissive);
      }
    }
    if (code == "NoSuchTagSet") {
      if (unset) return {};
    } else {
      std::fprintf(stderr, "[error] could not get existing tags on bucket %s\n", bucket.c_str());
      return S3ErrorText(got.error());
    }
  }

  std::optional<std::string> oldValue, oldMetadata;
  s3::TagSet kept;
  for (auto& tag : tags) {
    if (tag.first == kPosixMark && !oldValue) {
      oldValue = tag.second;
    } else if (tag.first == kPosixMetadataMark) {
      oldMetadata = tag.second;
    } else {
      kept.push_back(std::move(tag));
    }
  }
  if (unset && !oldValue && !oldMetadata) return {};
  if (!unset) {
    const std::string value = PosixModeValue(enable, permissive);
    if (oldValue == value && metadata == (oldMetadata == "true"))
      std::printf("[warn] 'tavoposix' already set to '%s'\n", oldValue->c_str());
    kept.emplace_back(kPosixMark, value);
  }
  if (metadata) kept.emplace_back(kPosixMetadataMark, "true");
  auto put = session->PutBucketTagging(bucket, kept);
  if (!put.ok()) return S3ErrorText(put.error());
  return {};
}

}  // namespace tavo::credmgr
