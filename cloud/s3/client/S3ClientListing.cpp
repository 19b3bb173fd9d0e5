#include "cloud/s3/client/S3ClientListing.h"

#include <cerrno>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3RequestHelpers.h"
#include "cloud/s3/protocol/S3InstanceMetadata.h"
#include "common/CloudLog.h"

namespace s3 = tavo::s3;

namespace {

// The name of every directory's hidden metadata folder: "." and U+FBF80.
constexpr const char* kHiddenFolderName = ".\xF3\xBB\xBE\x80";

bool IsRootForm(const std::string& prefix) { return !prefix.empty() && prefix.front() == '/'; }

void TrimSlashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

// Trailing "/" characters reduced to exactly one.
std::string OneSlash(std::string text) {
  TrimSlashes(text);
  text.push_back('/');
  return text;
}

// key made relative to the listed prefix: everything up to and including
// the prefix's first occurrence goes; the root form stays.
std::string Relative(const std::string& key, const std::string& prefix) {
  if (prefix.empty() || IsRootForm(prefix)) return key;
  size_t at = key.find(prefix);
  return at == std::string::npos ? key : key.substr(at + prefix.size());
}

uint64_t ModifiedMs(const std::string& lastModified) {
  auto when = s3::ParseIso8601(lastModified);
  if (!when) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

s3::ListObjectsV2Request PageRequest(const ListInfo& info, const std::string& token) {
  s3::ListObjectsV2Request request;
  request.bucket = info.uri.bucket;
  if (info.flags & ListRecursive) {
    if (info.name.empty() && info.prefix != "/")
      request.prefix = info.prefix;
    else if (info.prefix != "/")
      request.prefix = info.uri.prefix;
  } else {
    request.delimiter.push_back('/');  // not = "/": GCC 12 warns falsely (-Wrestrict)
    if (info.prefix != "/") request.prefix = info.prefix;
    request.prefix.append(info.name);
  }
  if (!token.empty()) {
    request.continuationToken = token;
  } else if (info.flags == ListPage1000) {
    request.maxKeys = 1000;
  } else if (info.flags & ListProbe) {
    request.maxKeys = 1;
  } else if (info.flags & ListPage100) {
    request.maxKeys = 100;
  }
  return request;
}

void LogFailedPage(const ListInfo& info, const s3::S3Error& error) {
  const std::string& name = info.uri.name;
  if (info.name.empty() && info.prefix == "/") {
    CloudLogPrintf(LOG_DEBUG, "Failed to read bucket: %s: ", error.message.c_str());
  } else if (!(info.flags & ListNameAsDir) && !name.empty() && name.back() != '/') {
    // The location names an object: its absence is no news.
  } else if (info.prefix.find(kHiddenFolderName) != std::string::npos) {
    // Hidden metadata folders come and go.
  } else if (info.prefix != "/") {
    CloudLogPrintf(LOG_WARNING, "Failed to detect empty dir %s: %s", info.prefix.c_str(), error.message.c_str());
  }
}

}  // namespace

int S3ClientListing::S3List(const std::shared_ptr<S3Client>& client, CloudList::RecordList& records,
                            const ListInfo& info, std::string& token) {
  s3::ListObjectsV2Request request = PageRequest(info, token);
  const bool firstPage = token.empty();
  token.clear();
  std::shared_ptr<s3::S3ProtocolClient> sdk;
  if (client)
    sdk = client->credentials.listing_increased_timeout ? client->GetTransferSdkClient() : client->GetSdkClient();
  if (!sdk) {
    CloudLogPrintf(LOG_TRACE, "[List] S3 client unavailable");
    errno = EACCES;
    return -1;
  }
  auto outcome = sdk->ListObjectsV2(request, SingleCallOptions(*client));
  if (!outcome.ok()) {
    LogFailedPage(info, outcome.error());
    errno = S3Errno(outcome.error());
    return -1;
  }
  const s3::ListObjectsV2Result& page = outcome.value();
  const bool recursive = info.flags & ListRecursive;
  const std::string bucketPath = info.schemePrefix + info.uri.bucket + "/";

  const std::string& uriName = info.uri.name;
  const bool isDirectory = (info.flags & ListNameAsDir) || uriName.empty() || uriName.back() == '/';
  const bool foundSomething = info.bucketRoot || !page.objects.empty() || (!recursive && !page.commonPrefixes.empty());
  if (firstPage && isDirectory && foundSomething) {
    records.push_back(CloudList::MakeTransportRecord('D', OneSlash(bucketPath + info.prefix), ".", "", 0, 0));
    if (info.flags & ListProbe) return 0;
  }
  if (!recursive && info.collect) {
    for (const std::string& common : page.commonPrefixes) {
      std::string name = Relative(common.substr(0, common.size() - 1), info.prefix);
      TrimSlashes(name);
      if (name.empty()) continue;
      records.push_back(CloudList::MakeTransportRecord('D', OneSlash(bucketPath + common), name, "", 0, 0));
    }
  }
  const std::string objectBase = IsRootForm(info.prefix) ? info.schemePrefix + info.uri.bucket + info.prefix
                                                         : bucketPath + info.prefix;
  for (const s3::ListedObject& object : page.objects) {
    std::string name = Relative(object.key, info.prefix);
    if (name.empty()) continue;  // the directory's own marker
    std::string path = objectBase + name;
    TrimSlashes(path);
    if (name.back() == '/' && info.collect) {
      TrimSlashes(name);
      if (name.empty()) continue;
      path.push_back('/');
      records.push_back(
          CloudList::MakeTransportRecord('D', std::move(path), name, "", object.size, ModifiedMs(object.lastModified)));
    } else if (info.collect || name == uriName) {
      records.push_back(CloudList::MakeTransportRecord('F', path, name, object.etag, object.size,
                                                       ModifiedMs(object.lastModified)));
    }
  }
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
    if ((info.flags & ListProbe) || state.load() != kRunning) return;
  }
}
