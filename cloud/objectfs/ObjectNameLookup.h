// How an object-store file system looks a name up when it must tell an object from
// a folder (open, link, readlink): the name as a file first, as the cache
// keeps it. A folder made here (mkdir) is stored only under its directory
// form, and a complete listing of its parent then reports the file form as
// absent; a folder that is only the prefix of other objects is found by
// the name's own listing, which stores the directory form and leaves the
// file form undecided (EAGAIN). Either way the directory form is asked for
// too, from the store alone, so that the folder is seen as one rather than
// as a missing or undecided name.
//
// An undecided file form that a listing of this process found absent is
// remembered by the cache (AbsentFileForms), in this process only, for as
// long as a stored listing lives: a path walk, which looks up every
// component of every path, then lists a folder at the top of a bucket once
// rather than once per call, and so does an open of a folder that a stat
// of the same name has just listed. Another process still asks the bucket,
// and that listing is what brings its stored copy of the folder up to date
// with objects other clients put in it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/client/CloudClient.h"
#include "metacache/CommonCacheMetadataHybrid.h"

[[nodiscard]] StatInfoResult LookupFileOrFolder(CommonCacheMetadata& cache, const std::string& uri,
                                                const std::shared_ptr<CloudClient>& client, uint32_t flags);

// The errno of a lookup that found no record: ENOENT only when the answer
// says the name is absent (ENOENT, or ENODATA for a name removed here); a
// lookup that failed says why, EIO when it left no reason.
[[nodiscard]] int AbsentOrFailure(int lookupError);
