/*
 * Turns a location into listing parameters, then fetches pages in order and appends their records
 * to the caller's list. The continuation token carries progress from page to page, and an empty
 * one both starts and ends the loop. A failed page leaves it empty too, so the return code must be
 * checked before the token.
 */
#include "cloud/s3/client/S3ClientListing.h"

#include <cerrno>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ListingPage.h"
#include "cloud/s3/client/S3RequestHelpers.h"
#include "common/CloudLog.h"

namespace s3 = tavo::s3;

namespace {

void LogFailedPage(const ListInfo& info, const s3::S3Error& error) {
  const std::string& name = info.uri.name;
  if (info.name.empty() && info.prefix == "/") {
    CloudLogPrintf(LOG_DEBUG, "Failed to read bucket: %s: ", error.message.c_str());
  } else if (!(info.flags & ListNameAsDir) && !name.empty() && name.back() != '/') {
    // The location names an object: its absence is no news.
  } else if (info.prefix.find(kS3HiddenFolderName) != std::string::npos) {
    // Hidden metadata folders come and go.
  } else if (info.prefix != "/") {
    CloudLogPrintf(LOG_WARNING, "Failed to detect empty dir %s: %s", info.prefix.c_str(), error.message.c_str());
  }
}

}  // namespace

ListInfo S3DirListInfo(const CLOUDURI& location, uint32_t flags, const std::string& schemePrefix) {
  ListInfo info;
  info.flags = flags;
  info.schemePrefix = schemePrefix;
  info.prefix = location.prefix;
  info.name = location.name;
  info.uri = location;
  // The root form "/" is dropped before joining, since keys have no leading slash: "/" with "logs"
  // gives "logs/", while "a/" with "b" gives "a/b/".
  if ((flags & ListNameAsDir) && !info.name.empty()) {
    info.prefix = (info.prefix == "/" ? std::string() : info.prefix) + info.name + "/";
    info.name.clear();
  }
  // Returning here leaves collect true, even for a non-recursive probe.
  if (info.name.empty() && info.prefix == "/") {
    info.prefix.clear();
    info.bucketRoot = true;
    return info;
  }
  info.collect = !((flags & ListProbe) && !(flags & ListRecursive));
  return info;
}

int S3ClientListing::S3List(const std::shared_ptr<S3Client>& client, CloudList::RecordList& records,
                            const ListInfo& info, std::string& token) {
  s3::ListObjectsV2Request request = S3ListingRequest(info, token);
  const bool firstPage = token.empty();
  // Cleared only after the request and firstPage have used the incoming value; every early return
  // below then hands back an empty token.
  token.clear();
  std::shared_ptr<s3::S3ProtocolClient> sdk = S3ListingSdkClient(client);
  if (!sdk) {
    CloudLogPrintf(LOG_TRACE, "[List] S3 client unavailable");
    errno = EACCES;
    return -1;
  }
  auto outcome = sdk->ListObjectsV2(request, SingleCallOptions(*client));
  if (!outcome.ok()) {
    LogFailedPage(info, outcome.error());
    // Set after the logging, which could otherwise overwrite errno.
    errno = S3Errno(outcome.error());
    return -1;
  }
  const s3::ListObjectsV2Result& page = outcome.value();
  const bool recursive = info.flags & ListRecursive;
  const std::string& uriName = info.uri.name;
  const bool isDirectory = (info.flags & ListNameAsDir) || uriName.empty() || uriName.back() == '/';
  // An empty bucket still counts as found; any other directory needs evidence on its first page.
  // Common prefixes count only when a delimiter was used, so not in a recursive listing.
  const bool foundSomething = info.bucketRoot || !page.objects.empty() || (!recursive && !page.commonPrefixes.empty());
  if (firstPage && isDirectory && foundSomething) {
    records.push_back(S3ListedDirectoryRecord(info));
    if (info.flags & ListProbe) return 0;
  }
  (void)AppendS3PageEntries(info, page, S3NameWindow{}, records);  // the whole key space: never "finished"
  if (!(info.flags & ListProbe)) token = page.nextContinuationToken;
  return 0;
}

void S3ClientListing::S3SequentialList(std::atomic<uint32_t>& state, const std::shared_ptr<S3Client>& client,
                                       CloudList::RecordList& records, const ListInfo& info, std::string token) {
  for (;;) {
    if (S3List(client, records, info, token) != 0) {
      state.store(kFailed);
      return;
    }
    if (token.empty()) {
      state.store(kSequentialDone);
      return;
    }
    // Another holder of the state word can stop the loop between pages; its value is left as
    // found.
    if ((info.flags & ListProbe) || state.load() != kRunning) return;
  }
}
