#include "cloud/s3/fs/S3NameLookup.h"

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "cloud/s3/client/S3Client.h"
#include "common/SharePersist/SpRecord.h"

namespace {

// Names whose file form this process's listing found absent, with the time
// until which that answer holds. Bounded: names past the limit drop the
// expired ones, or all of them.
constexpr size_t kSettledLimit = 1024;

struct SettledFileForms {
  std::mutex mutex;  // guards names
  std::unordered_map<std::string, uint64_t> names;
};

SettledFileForms& Settled() {
  static auto* settled = new SettledFileForms;  // never destroyed: used until exit
  return *settled;
}

bool SettledAbsentHere(const std::string& uri) {
  SettledFileForms& s = Settled();
  std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const auto found = s.names.find(uri);
  if (found == s.names.end()) return false;
  if (found->second > NowMs()) return true;
  s.names.erase(found);
  return false;
}

void SettleAbsentHere(const std::string& uri, uint64_t until) {
  SettledFileForms& s = Settled();
  std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (s.names.size() >= kSettledLimit) {
    const uint64_t now = NowMs();
    std::erase_if(s.names, [now](const auto& entry) { return entry.second <= now; });
    if (s.names.size() >= kSettledLimit) s.names.clear();
  }
  s.names[uri] = until;
}

}  // namespace

int AbsentOrFailure(int lookupError) {
  if (lookupError == ENOENT || lookupError == ENODATA) return ENOENT;
  return lookupError > 0 ? lookupError : EIO;
}

StatInfoResult LookupFileOrFolder(S3CachedMetadata& cache, const std::string& uri,
                                  const std::shared_ptr<S3Client>& client, uint32_t flags) {
  const bool fileForm = !uri.empty() && uri.back() != '/';
  const bool fetches = client && !(flags & (StatSkipStore | StatNoFetchOnAgain));
  if (fileForm && fetches && SettledAbsentHere(uri)) {
    StatInfoResult stored = cache.LookupStatInfo(uri, false, client, flags | StatNoFetchOnAgain);
    if (!stored.record && stored.flagsOrErrno == EAGAIN) {
      StatInfoResult folder = cache.LookupStatInfo(uri + "/", false, client, flags | StatNoFetchOnAgain);
      if (folder.record) return folder;
    }
  }
  // Taken before the listing, so that the answer lapses no later than the
  // records the listing stores.
  const uint64_t asked = NowMs();
  StatInfoResult r = cache.LookupStatInfo(uri, false, client, flags);
  const bool absentOrUndecided = r.flagsOrErrno == ENOENT || r.flagsOrErrno == EAGAIN;
  if (r.record || !absentOrUndecided || !fileForm) return r;
  StatInfoResult folder = cache.LookupStatInfo(uri + "/", false, client, flags | StatNoFetchOnAgain);
  if (!folder.record) return r;
  // Still undecided after a listing ran: that listing found the folder and
  // no object of the name, but stored nothing for the file form.
  if (fetches && r.flagsOrErrno == EAGAIN) SettleAbsentHere(uri, asked + ExpiryPeriodMs(100));
  return folder;
}
