// How the S3 file system looks a name up when it must tell an object from
// a folder (open, link): the name as a file first, as the cache keeps it.
// A folder made here (mkdir) is stored only under its directory form, and
// a complete listing of its parent then reports the file form as absent:
// the directory form is asked for too, from the store alone, so that the
// folder is seen as one rather than as a missing name.
#pragma once

#include <memory>
#include <string>

#include "metacache/S3CachedMetadata.h"

class S3Client;

[[nodiscard]] inline StatInfoResult LookupFileOrFolder(S3CachedMetadata& cache, const std::string& uri,
                                                       const std::shared_ptr<S3Client>& client, uint32_t flags) {
  StatInfoResult r = cache.LookupStatInfo(uri, false, client, flags);
  if (r.record || r.flagsOrErrno != ENOENT || uri.empty() || uri.back() == '/') return r;
  StatInfoResult folder = cache.LookupStatInfo(uri + "/", false, client, flags | StatNoFetchOnAgain);
  return folder.record ? folder : r;
}
