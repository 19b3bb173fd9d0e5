/*
 * Looks a name up as a file, then as a folder, and reduces a failed lookup to one errno.
 */
#include "cloud/objectfs/ObjectNameLookup.h"

#include <cerrno>

int AbsentOrFailure(int lookupError) {
  if (lookupError == ENOENT || lookupError == ENODATA) return ENOENT;
  return lookupError > 0 ? lookupError : EIO;
}

StatInfoResult LookupFileOrFolder(CommonCacheMetadata& cache, const std::string& uri,
                                  const std::shared_ptr<CloudClient>& client, uint32_t flags) {
  const bool fileForm = !uri.empty() && uri.back() != '/';
  const bool fetches = client && !(flags & (StatSkipStore | StatNoFetchOnAgain));
  // A remembered absence only saves a listing: unless the stored folder record turns up, control
  // falls through to the full lookup below.
  if (fileForm && fetches && cache.absentFileForms.Holds(uri)) {
    StatInfoResult stored = cache.LookupStatInfo(uri, false, client, flags | StatNoFetchOnAgain);
    if (!stored.record && stored.flagsOrErrno == EAGAIN) {
      StatInfoResult folder = cache.LookupStatInfo(uri + "/", false, client, flags | StatNoFetchOnAgain);
      if (folder.record) return folder;
    }
  }
  StatInfoResult r = cache.LookupStatInfo(uri, false, client, flags);
  const bool absentOrUndecided = r.flagsOrErrno == ENOENT || r.flagsOrErrno == EAGAIN;
  if (r.record || !absentOrUndecided || !fileForm) return r;
  StatInfoResult folder = cache.LookupStatInfo(uri + "/", false, client, flags | StatNoFetchOnAgain);
  // With no record for either form the file form's error stands: EAGAIN for the name and ENOENT
  // for the folder gives EAGAIN.
  return folder.record ? folder : r;
}
