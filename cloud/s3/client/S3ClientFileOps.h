// S3ClientFileOps: the stateless operations on single S3 objects of one
// bucket (create, optionally only if absent; read; test; delete files and
// directory markers; the multipart layout of an object) and the batch
// deletes. Each runs on the caller's thread under its named retry policy
// and answers POSIX-style: 0, or -1 with errno from S3Errno. An unusable
// client sends nothing and fails with EACCES; a key that comes out empty
// (it would address the bucket itself) is refused with EINVAL. Keys never
// carry the root form: s3://b/f is the key "f". Any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/CloudUri.h"

class S3Client;

struct FileContentResult {
  int status = -1;  // 0 or -1
  std::string content;
};

struct PartLayout {
  int parts = -1;         // -1 on failure
  uint64_t partSize = 0;  // 0 on failure
};

class S3ClientFileOps {
 public:
  // Flag word bit: the long retry budget (64 attempts).
  static constexpr uint32_t kLongRetry = 0x40;
  // Keys per DeleteObjects request.
  static constexpr size_t kBatchKeys = 1000;

  // Writes the content; with ifAbsent only when nothing exists at the key
  // (EEXIST otherwise). 64 attempts with longRetry, else 2.
  static int CreateFile(const std::shared_ptr<S3Client>& client, CLOUDURI uri, const std::string& content,
                        bool longRetry, bool ifAbsent);
  static int CreateEmptyFile(const std::shared_ptr<S3Client>& client, CLOUDURI uri, bool longRetry,
                             bool ifAbsent);
  // The same write, without a write condition, under the caller's named
  // retry policy and attempt budget.
  static int CreateFileRetried(const std::shared_ptr<S3Client>& client, CLOUDURI uri, const std::string& content,
                               const std::string& retryName, int attempts);
  // The whole object in memory; one attempt, 64 with kLongRetry.
  static FileContentResult GetFileContent(const std::shared_ptr<S3Client>& client, CLOUDURI uri,
                                          uint32_t flags);
  // Deletes the file object / the directory marker (key ending "/");
  // 32 attempts, 64 with kLongRetry; an error that is not worth retrying
  // ends at once.
  static int Rm(const std::shared_ptr<S3Client>& client, CLOUDURI uri, uint32_t flags);
  static int RmDir(const std::shared_ptr<S3Client>& client, CLOUDURI uri, uint32_t flags);
  // Writes the directory marker with the AWS_S3OPTIONS write options.
  static int Mkdir(const std::shared_ptr<S3Client>& client, CLOUDURI uri, bool longRetry);
  // 1 when the object exists, 0 when it does not, -1 when the listing
  // failed or the client is unusable. One request. An empty name is
  // answered 0 unless allowEmptyName, which tests the directory's marker.
  static int FileExists(const std::shared_ptr<S3Client>& client, CLOUDURI uri, bool allowEmptyName);
  // The part count and part size of the multipart upload that wrote the
  // object, read from its ETag and size.
  static PartLayout ProcessETags(const std::shared_ptr<S3Client>& client, CLOUDURI uri, uint32_t flags);
  // The layout arithmetic alone; (-1, 0) with EINVAL for a part count that
  // is 0 or not a number.
  static PartLayout PartLayoutFromETag(const std::string& etag, uint64_t size);

  // Deletes the objects in requests of up to 1000 keys and retries what
  // failed in passes. Returns "bucket/key" of every object that could not
  // be deleted (empty when all went). Before each pass after the first,
  // stillDoomed (when given) is asked about every key left: one it answers
  // false for is dropped, neither deleted nor reported.
  static std::vector<std::string> BatchRemoveBucketObjects(
      const std::shared_ptr<S3Client>& client, const std::string& bucket, const std::vector<CLOUDURI>& locations,
      const std::function<bool(const std::string& key)>& stillDoomed = {});
  // One Rm (or RmDir with directories) per location.
  static std::vector<std::string> DeleteQueuedObjects(const std::shared_ptr<S3Client>& client,
                                                      const std::string& bucket,
                                                      const std::vector<CLOUDURI>& locations,
                                                      bool directories);

  // Delete the attribute entries of a directory: everything below its
  // hidden metadata folder, then the folder's own marker (S3ClientRmStats.cpp).
  // The batched form lists 1000 keys a page and deletes each page with one
  // request; given entries, it deletes only those (folder key + entry) and
  // keeps the marker. With stop, the listing first looks: an entry of the
  // single-attribute sub-folder "S/", or (batched form) a folder of more
  // than one page, sets *stop and returns 0 with nothing of that page
  // deleted. 0, or -1 with errno when a listing or a delete failed. Each
  // request is sent once: the caller retries the whole call.
  static int RmStatsDirEntries(const std::shared_ptr<S3Client>& client, CLOUDURI directory,
                               const std::vector<std::string>* entries, bool* stop);
  static int FlatRmStatsDirEntries(const std::shared_ptr<S3Client>& client, CLOUDURI directory, bool* stop);
};

// The key of a location: prefix and name, without the root form "/".
[[nodiscard]] std::string S3ObjectKey(const CLOUDURI& uri);
// The directory marker key of a location: S3ObjectKey with one "/" at the
// end (none added to an empty key).
[[nodiscard]] std::string S3DirectoryKey(const CLOUDURI& uri);
