// The S3 object hooks and the S3 bindings of the metadata cache's link
// operations. The cache writes and deletes link and attribute objects in
// a bucket only through a pair of hooks (create an empty object, remove an
// object); these are S3's, and each binding hands them to one cache
// operation and returns its result unchanged. The hooks run on the
// calling thread and hold the client for the length of their request.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "cloud/client/CloudClient.h"
#include "cloud/client/CloudUri.h"

class S3CachedMetadata;
namespace CloudList {
struct TransportStat;
}

// An empty object at the location (2 attempts, no condition); 0 or -1.
int S3CreateObjectHook(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri);
// Deletes the object at the location (32 attempts); 0 or -1.
int S3RemoveObjectHook(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri);

bool S3RemoveHardLinkName(S3CachedMetadata& cache, const CLOUDURI& uri, const std::string& path,
                          const std::string& originalSlashKey, const std::shared_ptr<CloudClient>& client);
std::pair<std::string, int> S3MoveHardLinkOriginal(S3CachedMetadata& cache, const CLOUDURI& uri,
                                                   const std::string& path, const std::shared_ptr<CloudClient>& client,
                                                   const std::string& destinationSlashKey);
bool S3ProcessSingleAttributeObjects(S3CachedMetadata& cache, const CLOUDURI& uri,
                                     const std::shared_ptr<CloudClient>& client, int enabled);
bool S3RenameLinkEntry(S3CachedMetadata& cache, const CLOUDURI& oldUri, const std::string& oldPath,
                       const std::string& originalSlashKey, const std::string& newPath,
                       const std::shared_ptr<CloudClient>& client);
bool S3CreateSymlinkEntry(S3CachedMetadata& cache, const CLOUDURI& uri, const std::string& path,
                          const std::string& target, const std::shared_ptr<CloudClient>& client,
                          const CloudList::TransportStat* stat);
bool S3CreateHardLinkEntry(S3CachedMetadata& cache, const CLOUDURI& newUri, const std::string& newPath,
                           const CLOUDURI& existingUri, const std::string& existingPath,
                           const std::shared_ptr<CloudClient>& client);
