// S3ObjectRemoteMetadata: an S3 object's tag set and access-control grants
// as S3Client::DownloadMetadata read them, for S3Client::UploadMetadata to
// write onto an object. A plain value owned by its receiver.
#pragma once

#include <cstdint>
#include <vector>

#include "cloud/client/ObjectRemoteMetadata.h"
#include "cloud/s3/protocol/S3Types.h"

class S3ObjectRemoteMetadata final : public ObjectRemoteMetadata {
 public:
  S3ObjectRemoteMetadata(tavo::s3::TagSet tags, std::vector<tavo::s3::Grant> grants, int32_t aclValid)
      : tags(std::move(tags)), grants(std::move(grants)), aclValid(aclValid) {}

  tavo::s3::TagSet tags;
  std::vector<tavo::s3::Grant> grants;  // grantee types made explicit
  int32_t aclValid;                     // 1: the grants were read from the server
};

// The grantee types a grant is sent with.
enum class GranteeType : int {
  kCanonicalUser = 1,
  kAmazonCustomerByEmail = 2,
  kGroup = 3,
};
[[nodiscard]] const char* GranteeTypeName(GranteeType type);

// Sets each grant's type from what names its grantee: an e-mail address,
// else a canonical id, else a group URI; a grant with none stays as it is.
void MakeGranteeTypesExplicit(std::vector<tavo::s3::Grant>& grants);

// True for a grant to everybody or to every authenticated AWS user.
[[nodiscard]] bool IsGlobalGroupGrant(const tavo::s3::Grant& grant);
