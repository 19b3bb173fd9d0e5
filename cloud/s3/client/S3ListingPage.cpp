#include "cloud/s3/client/S3ListingPage.h"

#include <chrono>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/protocol/S3InstanceMetadata.h"

namespace s3 = tavo::s3;

namespace {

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

unsigned char FirstByte(const std::string& name) { return static_cast<unsigned char>(name.front()); }

}  // namespace

s3::ListObjectsV2Request S3ListingRequest(const ListInfo& info, const std::string& token) {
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

std::shared_ptr<s3::S3ProtocolClient> S3ListingSdkClient(const std::shared_ptr<S3Client>& client) {
  if (!client) return nullptr;
  return client->credentials.listing_increased_timeout ? client->GetTransferSdkClient() : client->GetSdkClient();
}

CloudList::RecordPtr S3ListedDirectoryRecord(const ListInfo& info) {
  return CloudList::MakeTransportRecord('D', OneSlash(info.schemePrefix + info.uri.bucket + "/" + info.prefix), ".",
                                        "", 0, 0);
}

bool AppendS3PageEntries(const ListInfo& info, const s3::ListObjectsV2Result& page, S3NameWindow window,
                         CloudList::RecordList& records) {
  const bool recursive = info.flags & ListRecursive;
  const std::string bucketPath = info.schemePrefix + info.uri.bucket + "/";
  bool finished = false;
  if (!recursive && info.collect) {
    for (const std::string& common : page.commonPrefixes) {
      std::string name = Relative(common.substr(0, common.size() - 1), info.prefix);
      TrimSlashes(name);
      if (name.empty()) continue;
      if (window.end && FirstByte(name) >= window.end) {
        finished = true;  // the page's objects may still be this range's
        break;
      }
      if (FirstByte(name) < window.low) continue;
      records.push_back(CloudList::MakeTransportRecord('D', OneSlash(bucketPath + common), name, "", 0, 0));
    }
  }
  const std::string objectBase = IsRootForm(info.prefix) ? info.schemePrefix + info.uri.bucket + info.prefix
                                                         : bucketPath + info.prefix;
  for (const s3::ListedObject& object : page.objects) {
    std::string name = Relative(object.key, info.prefix);
    if (name.empty()) continue;  // the directory's own marker
    if (window.end && FirstByte(name) >= window.end) return true;
    if (FirstByte(name) < window.low) continue;
    std::string path = objectBase + name;
    TrimSlashes(path);
    if (name.back() == '/' && info.collect) {
      TrimSlashes(name);
      if (name.empty()) continue;
      path.push_back('/');
      records.push_back(
          CloudList::MakeTransportRecord('D', std::move(path), name, "", object.size, ModifiedMs(object.lastModified)));
    } else if (info.collect || name == info.uri.name) {
      records.push_back(CloudList::MakeTransportRecord('F', path, name, object.etag, object.size,
                                                       ModifiedMs(object.lastModified)));
    }
  }
  return finished;
}
