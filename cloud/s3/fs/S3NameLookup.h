// How the S3 file system looks a name up when it must tell an object from
// a folder (open, link, readlink): the name as a file first, as the cache
// keeps it. A folder made here (mkdir) is stored only under its directory
// form, and a complete listing of its parent then reports the file form as
// absent; a folder that is only the prefix of other objects is found by
// the name's own listing, which stores the directory form and leaves the
// file form undecided (EAGAIN). Either way the directory form is asked for
// too, from the store alone, so that the folder is seen as one rather than
// as a missing or undecided name.
#pragma once

#include <memory>
#include <string>

#include "metacache/S3CachedMetadata.h"

class S3Client;

[[nodiscard]] inline StatInfoResult LookupFileOrFolder(S3CachedMetadata& cache, const std::string& uri,
                                                       const std::shared_ptr<S3Client>& client, uint32_t flags) {
  StatInfoResult r = cache.LookupStatInfo(uri, false, client, flags);
  const bool absentOrUndecided = r.flagsOrErrno == ENOENT || r.flagsOrErrno == EAGAIN;
  if (r.record || !absentOrUndecided || uri.empty() || uri.back() == '/') return r;
  StatInfoResult folder = cache.LookupStatInfo(uri + "/", false, client, flags | StatNoFetchOnAgain);
  return folder.record ? folder : r;
}
