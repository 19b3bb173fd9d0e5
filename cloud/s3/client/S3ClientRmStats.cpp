// The attribute-entry deletes of S3ClientFileOps: the keys below a
// directory's hidden metadata folder, batched per listing page or one by
// one, then the folder's marker.
#include <cerrno>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "cloud/s3/client/S3ListingPage.h"
#include "cloud/s3/client/S3RequestHelpers.h"
#include "common/CloudLog.h"

namespace s3 = tavo::s3;

namespace {

constexpr int kEntriesPerPage = 1000;

// The folder that holds the attribute objects of the directory's entries:
// the directory's key, "/", the hidden folder name and "/". The metadata
// cache builds the same location from a path; this layer only has the key.
std::string HiddenFolderKey(const CLOUDURI& directory) {
  std::string key = S3ObjectKey(directory);
  if (!key.empty() && key.back() != '/') key += '/';
  return key + kS3HiddenFolderName + "/";
}

CLOUDURI HiddenFolderLocation(const CLOUDURI& directory, const std::string& folderKey) {
  CLOUDURI folder = directory;
  folder.prefix = folderKey;
  folder.name.clear();
  return folder;
}

// A key of the folder's single-attribute sub-folder "S/".
bool IsSingleAttributeEntry(const std::string& key) {
  return key.find(std::string(kS3HiddenFolderName) + "/S/") != std::string::npos;
}

struct EntryPage {
  std::vector<std::string> keys;
  std::string token;
};

// One listing page of the folder; false after the ERROR line, with errno.
bool ListEntries(s3::S3ProtocolClient& sdk, const S3Client& client, const CLOUDURI& directory,
                 const std::string& folderKey, const std::string& token, EntryPage& page) {
  s3::ListObjectsV2Request request;
  request.bucket = directory.bucket;
  request.prefix = folderKey;
  request.maxKeys = kEntriesPerPage;
  request.continuationToken = token;
  auto outcome = sdk.ListObjectsV2(request, SingleCallOptions(client));
  if (!outcome.ok()) {
    CloudLogPrintf(LOG_ERROR, "Failed to list dir objects for %s: %s", folderKey.c_str(),
                   outcome.error().message.c_str());
    errno = S3Errno(outcome.error());
    return false;
  }
  page.keys.clear();
  for (const s3::ListedObject& object : outcome.value().objects) page.keys.push_back(object.key);
  page.token = outcome.value().nextContinuationToken;
  return true;
}

// 0, or the errno of the failed delete.
int DeleteOne(s3::S3ProtocolClient& sdk, const S3Client& client, const std::string& bucket,
              const std::string& key) {
  auto outcome = sdk.DeleteObject(bucket, key, SingleCallOptions(client));
  return outcome.ok() ? 0 : S3Errno(outcome.error());
}

void LogStart(const CLOUDURI& directory) {
  CloudLogPrintf(LOG_TRACE, "RmStatsDirEntries for [%s] [%s] [%s]", directory.bucket.c_str(),
                 directory.prefix.c_str(), directory.name.c_str());
}

int Fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

int S3ClientFileOps::RmStatsDirEntries(const std::shared_ptr<S3Client>& client, CLOUDURI directory,
                                       const std::vector<std::string>* entries, bool* stop) {
  LogStart(directory);
  const std::string folderKey = HiddenFolderKey(directory);
  auto sdk = UsableSdkClient(client, "RmStatsDirEntries");
  if (!sdk) return -1;

  int failure = 0;  // the errno of the first failed request
  auto note = [&failure](int error) {
    if (!failure) failure = error;
  };
  if (entries) {
    for (const std::string& entry : *entries)
      if (int error = DeleteOne(*sdk, *client, directory.bucket, folderKey + entry)) note(error);
    return failure ? Fail(failure) : 0;
  }

  EntryPage page;
  for (;;) {
    if (!ListEntries(*sdk, *client, directory, folderKey, page.token, page)) return -1;
    if (page.keys.empty() && page.token.empty()) return failure ? Fail(failure) : 0;
    if (stop && !page.token.empty()) {
      *stop = true;  // more than one page: the caller looks closer first
      return 0;
    }
    if (stop) {
      for (const std::string& key : page.keys) {
        if (IsSingleAttributeEntry(key)) {
          *stop = true;
          return 0;
        }
      }
    }
    if (!page.keys.empty()) {
      s3::DeleteObjectsRequest request;
      request.bucket = directory.bucket;
      request.keys = page.keys;
      request.quiet = true;
      auto outcome = sdk->DeleteObjects(request, SingleCallOptions(*client));
      if (!outcome.ok() || !outcome.value().errors.empty()) {
        note(outcome.ok() ? EIO : S3Errno(outcome.error()));
        std::string message = outcome.ok() ? std::string() : outcome.error().message;
        CloudLogPrintf(LOG_DEBUG, "Failed to remove some of the attribute entries, retrying: %s %s",
                       folderKey.c_str(), message.c_str());
      }
    }
    if (page.token.empty()) break;
  }
  if (!failure && RmDir(client, HiddenFolderLocation(directory, folderKey), 0) != 0) {
    note(errno);
    CloudLogPrintf(LOG_DEBUG, "Failed to remove Attribute dir: %s", folderKey.c_str());
  }
  return failure ? Fail(failure) : 0;
}

int S3ClientFileOps::FlatRmStatsDirEntries(const std::shared_ptr<S3Client>& client, CLOUDURI directory,
                                           bool* stop) {
  LogStart(directory);
  const std::string folderKey = HiddenFolderKey(directory);
  auto sdk = UsableSdkClient(client, "FlatRmStatsDirEntries");
  if (!sdk) return -1;

  int failure = 0;
  EntryPage page;
  for (;;) {
    if (!ListEntries(*sdk, *client, directory, folderKey, page.token, page)) return -1;
    for (const std::string& key : page.keys) {
      if (stop && IsSingleAttributeEntry(key)) {
        *stop = true;  // what went before it stays deleted
        return 0;
      }
      if (int error = DeleteOne(*sdk, *client, directory.bucket, key); error && !failure) failure = error;
    }
    if (page.token.empty()) break;
  }
  if (failure) {
    CloudLogPrintf(LOG_ERROR, "Failed to remove some of the attribute entries, retrying: %s", folderKey.c_str());
    return Fail(failure);
  }
  if (!page.keys.empty() && RmDir(client, HiddenFolderLocation(directory, folderKey), 0) != 0) return -1;
  return 0;
}
