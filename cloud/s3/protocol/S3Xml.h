// The XML documents of the S3 protocol: building request bodies (Delete,
// CompleteMultipartUpload, Tagging, AccessControlPolicy) and reading reply
// bodies into the layer's result types. Pure functions on pugixml; a reply
// that does not parse gives false.
#pragma once

#include <string>

#include "cloud/s3/protocol/S3Types.h"

namespace tavo::s3 {

std::string DeleteDocument(const DeleteObjectsRequest& r);
std::string CompleteMultipartDocument(const std::vector<CompletedPart>& parts);
std::string TaggingDocument(const TagSet& tags);
std::string AccessControlDocument(const AccessControlPolicy& p);

bool ParseListBuckets(const std::string& xml, ListBucketsResult* out);
bool ParseListObjectsV2(const std::string& xml, ListObjectsV2Result* out);
bool ParseListParts(const std::string& xml, ListPartsResult* out);
bool ParseDeleteResult(const std::string& xml, DeleteObjectsResult* out);
bool ParseTagging(const std::string& xml, TagSet* out);
bool ParseAccessControl(const std::string& xml, AccessControlPolicy* out);
// CopyObjectResult and CopyPartResult
bool ParseCopyResult(const std::string& xml, CopyResult* out);
bool ParseCreateMultipart(const std::string& xml, std::string* uploadId);
bool ParseCompleteMultipart(const std::string& xml, CompleteMultipartUploadResult* out);

}  // namespace tavo::s3
