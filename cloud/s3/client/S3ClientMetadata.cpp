// Tags and ACLs of S3 objects: cloning them from one object onto another
// (possibly across two buckets' clients), and reading them into a record
// and writing such a record back. Tag requests retry every failure, ACL
// requests only "not found" (a source that is still being written).
#include "cloud/s3/client/S3ClientMetadata.h"

#include <cerrno>
#include <string>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "cloud/s3/client/S3RequestHelpers.h"
#include "common/CloudLog.h"

namespace s3 = tavo::s3;

namespace {

constexpr int kCloneAttempts = 64;

// The protocol client of a clone, or null after the "unavailable" line and
// EACCES.
std::shared_ptr<s3::S3ProtocolClient> CloneSdk(const S3Client& client, const char* op) {
  std::shared_ptr<s3::S3ProtocolClient> sdk = client.GetSdkClient();
  if (!sdk) {
    CloudLogPrintf(LOG_TRACE, "[%s] S3 client unavailable", op);
    errno = EACCES;
  }
  return sdk;
}

s3::CallOptions NoPayerOptions() { return RetryHelperCallOptions(); }

s3::S3Outcome<s3::AccessControlPolicy> GetAclRetried(const std::string& name, int attempts,
                                                     s3::S3ProtocolClient& sdk, const CLOUDURI& uri,
                                                     const s3::CallOptions& options) {
  const std::string key = S3ObjectKey(uri);
  return RunS3Retry(name, attempts, [&] { return sdk.GetObjectAcl(uri.bucket, key, options); },
                    S3RetryTest::kNot404);
}

// Whether an object's ACL is the private one a new object of its owner
// gets: one grant, the owner's full control.
bool OnlyTheOwnersFullControl(const std::string& ownerId, const std::vector<s3::Grant>& grants) {
  return grants.size() == 1 && grants[0].id == ownerId && !ownerId.empty() && grants[0].permission == "FULL_CONTROL";
}
bool OnlyTheOwnersFullControl(const s3::AccessControlPolicy& acl) {
  return OnlyTheOwnersFullControl(acl.ownerId, acl.grants);
}

}  // namespace

const char* GranteeTypeName(GranteeType type) {
  switch (type) {
    case GranteeType::kCanonicalUser: return "CanonicalUser";
    case GranteeType::kAmazonCustomerByEmail: return "AmazonCustomerByEmail";
    case GranteeType::kGroup: return "Group";
  }
  return "";
}

void MakeGranteeTypesExplicit(std::vector<s3::Grant>& grants) {
  for (s3::Grant& grant : grants) {
    if (!grant.email.empty())
      grant.granteeType = GranteeTypeName(GranteeType::kAmazonCustomerByEmail);
    else if (!grant.id.empty())
      grant.granteeType = GranteeTypeName(GranteeType::kCanonicalUser);
    else if (!grant.uri.empty())
      grant.granteeType = GranteeTypeName(GranteeType::kGroup);
  }
}

bool IsGlobalGroupGrant(const s3::Grant& grant) {
  static constexpr const char* kGlobalGroups[] = {"http://acs.amazonaws.com/groups/global/AllUsers",
                                                  "http://acs.amazonaws.com/groups/global/AuthenticatedUsers"};
  for (const char* group : kGlobalGroups)
    if (grant.uri == group) return true;
  return false;
}

namespace {

S3CloneRead FailedRead(int error) {
  S3CloneRead read;
  read.failed = true;
  read.error = error;
  return read;
}

// The write half's answer to a read that gave nothing to write.
int UnwrittenRead(const S3CloneRead& read) {
  if (!read.failed) return 0;
  errno = read.error;
  return -1;
}

}  // namespace

int S3Client::CloneTags(CLOUDURI source, CLOUDURI destination, const std::shared_ptr<S3Client>& sourceClient) {
  return WriteClonedTags(destination, ReadTagsToClone(source, sourceClient));
}

int S3Client::CloneACL(CLOUDURI source, CLOUDURI destination, const std::shared_ptr<S3Client>& sourceClient) {
  return WriteClonedAcl(source, destination, ReadAclToClone(source, sourceClient), false);
}

S3CloneRead S3Client::ReadTagsToClone(const CLOUDURI& source, const std::shared_ptr<S3Client>& sourceClient) const {
  S3CloneRead read;
  read.off = credentials.no_object_tagging;
  if (read.off) return read;
  auto readSdk = CloneSdk(sourceClient ? *sourceClient : *this, "CloneTags");
  if (!readSdk) return FailedRead(EACCES);
  const std::string sourceKey = S3ObjectKey(source);
  const s3::CallOptions options = NoPayerOptions();
  auto tags = RunS3Retry(
      "S3Client::CloneTags::GetObjectTagging", kCloneAttempts,
      [&] { return readSdk->GetObjectTagging(source.bucket, sourceKey, options); }, S3RetryTest::kSuccess);
  if (!tags.ok()) {
    CloudLogPrintf(LOG_WARNING, "Failed to clone tags: %s", tags.error().message.c_str());
    return FailedRead(errno);
  }
  read.tags = std::move(tags.value());
  return read;
}

int S3Client::WriteClonedTags(const CLOUDURI& destination, const S3CloneRead& read) {
  if (read.off || read.failed) return UnwrittenRead(read);
  if (read.tags.empty()) return 0;  // the destination keeps what it has

  auto writeSdk = CloneSdk(*this, "CloneTags");
  if (!writeSdk) return -1;
  const std::string destinationKey = S3ObjectKey(destination);
  const s3::CallOptions options = NoPayerOptions();
  auto put = RunS3Retry(
      "S3Client::CloneTags::PutObjectTagging", kCloneAttempts,
      [&] { return writeSdk->PutObjectTagging(destination.bucket, destinationKey, read.tags, options); },
      S3RetryTest::kSuccess);
  if (!put.ok()) {
    CloudLogPrintf(LOG_WARNING, "Failed to put tags: %s", put.error().message.c_str());
    return -1;
  }
  return 0;
}

S3CloneRead S3Client::ReadAclToClone(const CLOUDURI& source, const std::shared_ptr<S3Client>& sourceClient) const {
  S3CloneRead read;
  read.off = credentials.no_object_acl;
  if (read.off) {
    CloudLogPrintf(LOG_TRACE, "Skipping CloneACL due to no_object_acl being set");
    return read;
  }
  auto readSdk = CloneSdk(sourceClient ? *sourceClient : *this, "CloneACL");
  if (!readSdk) return FailedRead(EACCES);
  auto sourceAcl =
      GetAclRetried("S3Client::CloneACL::GetObjectAcl src", kCloneAttempts, *readSdk, source, NoPayerOptions());
  if (!sourceAcl.ok()) {
    CloudLogPrintf(LOG_WARNING, "Failed to fetch ACL for %s: %s", S3ObjectKey(source).c_str(),
                   sourceAcl.error().message.c_str());
    return FailedRead(errno);
  }
  read.grants = std::move(sourceAcl.value().grants);
  read.ownerId = std::move(sourceAcl.value().ownerId);
  MakeGranteeTypesExplicit(read.grants);
  return read;
}

std::string S3Client::OwnerOfNewObjects(const CLOUDURI& madeObject, s3::S3ProtocolClient& sdk) {
  std::lock_guard<std::mutex> lock(ownerMutex_);
  if (!newObjectOwner_) {
    // Sent once: a failure only costs the ACL writes this would save.
    auto acl = sdk.GetObjectAcl(madeObject.bucket, S3ObjectKey(madeObject), SingleCallOptions(*this));
    newObjectOwner_ = acl.ok() ? acl.value().ownerId : std::string();
  }
  return *newObjectOwner_;
}

int S3Client::WriteClonedAcl(const CLOUDURI& source, const CLOUDURI& destination, const S3CloneRead& read,
                             bool madeByCopy) {
  if (read.off || read.failed) return UnwrittenRead(read);
  auto writeSdk = CloneSdk(*this, "CloneACL");
  if (!writeSdk) return -1;
  // A private source of the copy's own owner: the copy has its ACL already.
  // In a tree move this was one write in four.
  if (madeByCopy && OnlyTheOwnersFullControl(read.ownerId, read.grants) &&
      read.ownerId == OwnerOfNewObjects(destination, *writeSdk))
    return 0;
  const std::string destinationKey = S3ObjectKey(destination);
  const s3::CallOptions payer = NamedRetryCallOptions(*this);

  // Exactly the source's grants, under the destination's owner: a clone
  // never widens access beyond what the source allowed, but a public grant
  // carried into another bucket deserves a word in the log.
  s3::PutObjectAclRequest request;
  request.bucket = destination.bucket;
  request.key = destinationKey;
  request.policy.grants = read.grants;
  if (source.bucket != destination.bucket) {
    for (const s3::Grant& grant : request.policy.grants)
      if (IsGlobalGroupGrant(grant))
        CloudLogPrintf(LOG_WARNING, "CloneACL: %s receives the grant %s to %s of its source", destinationKey.c_str(),
                       grant.permission.c_str(), grant.uri.c_str());
  }
  // Grants sent as headers leave the owner as it is; a policy document
  // must name it, which costs a read of the destination's ACL.
  request.grantsInHeaders = s3::GrantsFitHeaders(request.policy.grants);
  if (!request.grantsInHeaders) {
    auto destinationAcl =
        GetAclRetried("S3Client::CloneACL::GetObjectAcl dst", kCloneAttempts, *writeSdk, destination, payer);
    if (!destinationAcl.ok()) {
      CloudLogPrintf(LOG_WARNING, "Failed to fetch ACL for %s: %s", destinationKey.c_str(),
                     destinationAcl.error().message.c_str());
      return -1;
    }
    request.policy.ownerId = destinationAcl.value().ownerId;
    request.policy.ownerDisplayName = destinationAcl.value().ownerDisplayName;
  }
  auto put = RunS3Retry(
      "S3Client::CloneACL::PutObjectAcl", kCloneAttempts, [&] { return writeSdk->PutObjectAcl(request, payer); },
      S3RetryTest::kNot404);
  if (!put.ok()) {
    CloudLogPrintf(LOG_WARNING, "Failed to set ACL for %s: %s", destinationKey.c_str(),
                   put.error().message.c_str());
    return -1;
  }
  return 0;
}

std::unique_ptr<ObjectRemoteMetadata> S3Client::DownloadMetadata(const CLOUDURI& uri, unsigned) {
  auto sdk = GetSdkClient();
  if (!sdk) {
    CloudLogPrintf(LOG_TRACE, "[DownloadMetadata] S3 client unavailable");
    return nullptr;
  }
  std::vector<s3::Grant> grants;
  int32_t aclValid = 0;
  if (!credentials.no_object_acl) {
    auto acl = GetAclRetried("S3Client::DownloadMetadata::GetObjectAcl", 1, *sdk, uri, NoPayerOptions());
    // The owner's own full control is what the new object gets anyway.
    // Writing it back only adds a request, and one that can race another
    // process's rewrite of the object: two sqlite writers on a gateway
    // then found the object shorter than the size they had been given.
    if (acl.ok() && !OnlyTheOwnersFullControl(acl.value())) {
      grants = acl.value().grants;
      MakeGranteeTypesExplicit(grants);
      aclValid = 1;
    }
  }
  if (credentials.no_object_tagging) return nullptr;
  auto tags = sdk->GetObjectTagging(uri.bucket, S3ObjectKey(uri), s3::CallOptions{});
  if (!tags.ok()) return nullptr;
  // Nothing the new object would lack: no record, so nothing is written back.
  if (!aclValid && tags.value().empty()) return nullptr;
  return std::make_unique<S3ObjectRemoteMetadata>(tags.value(), std::move(grants), aclValid);
}

bool S3Client::UploadMetadata(const CLOUDURI& uri, const ObjectRemoteMetadata* record, unsigned flags) {
  const auto* metadata = dynamic_cast<const S3ObjectRemoteMetadata*>(record);
  if (!metadata) return false;
  auto sdk = GetSdkClient();
  if (!sdk) {
    CloudLogPrintf(LOG_TRACE, "[UploadMetadata] S3 client unavailable");
    return false;
  }
  const int attempts = (flags & S3ClientFileOps::kLongRetry) ? kCloneAttempts : 1;
  const std::string key = S3ObjectKey(uri);
  bool result = true;
  if (metadata->aclValid && !credentials.no_object_acl) {
    s3::PutObjectAclRequest request;
    request.bucket = uri.bucket;
    request.key = key;
    request.policy.grants = metadata->grants;
    // As headers, as a clone sends them: the servers tried keep a policy
    // document's group grants only partly (a public read was lost), and
    // headers need no read of the owner.
    request.grantsInHeaders = s3::GrantsFitHeaders(request.policy.grants);
    bool ready = request.grantsInHeaders;
    if (!ready) {
      auto owner = GetAclRetried("S3Client::UploadMetadata::GetObjectAcl", attempts, *sdk, uri,
                                 NamedRetryCallOptions(*this));
      if (owner.ok()) {
        request.policy.ownerId = owner.value().ownerId;
        request.policy.ownerDisplayName = owner.value().ownerDisplayName;
        ready = true;
      }
    }
    // The tags are what the caller relies on; a refused ACL write leaves
    // the object's own ACL in place.
    if (ready) {
      auto put = sdk->PutObjectAcl(request, SingleCallOptions(*this));
      if (!put.ok())
        CloudLogPrintf(LOG_DEBUG, "Failed to set ACL for %s: %s", key.c_str(), put.error().Describe().c_str());
    }
  }
  if (!metadata->tags.empty() && !credentials.no_object_tagging) {
    const s3::CallOptions options = NoPayerOptions();
    auto put = RunS3Retry(
        "S3Client::UploadMetadata::PutObjectTagging", attempts,
        [&] { return sdk->PutObjectTagging(uri.bucket, key, metadata->tags, options); }, S3RetryTest::kSuccess);
    result = put.ok();
  }
  return result;
}

bool S3Client::SameCredentialsAs(const S3Client& other) const {
  return credentials.access_key_id == other.credentials.access_key_id &&
         credentials.secret_access_key == other.credentials.secret_access_key &&
         credentials.region == other.credentials.region;
}
