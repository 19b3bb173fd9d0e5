#include "cloud/az/client/AZListing.h"

#include <cerrno>

namespace az = tavo::az;

namespace {

std::string LastComponent(const std::string& text) {
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

}  // namespace

AzListPage AZList(const std::shared_ptr<AZClient>& client, const CLOUDURI& location, CloudList::RecordList& records,
                  const std::string& marker, const std::shared_ptr<AZCancellationToken>& cancel, uint32_t flags) {
  AzListPage result;
  if (!client) return result;
  const std::string scheme = client->alternate ? "altaz://" : "az://";
  std::string prefix = location.prefix;
  std::string name = location.name;
  const bool directory = name.empty() || name.back() == '/' || (flags & kAzListNameAsDir);
  auto blob = client->GetContainer(false);
  if (!blob) {
    result.error = client->ContainerMissing() ? ENOENT : client->ContainerRefused() ? EACCES : EIO;
    return result;
  }
  if (directory) {
    if (prefix == "/") prefix = name + "/";
    else if (!name.empty()) prefix = prefix + name + "/";
    name.clear();
  }
  const bool flat = (flags & kAzListFlat) != 0;
  az::ListBlobsRequest request;
  request.container = client->container;
  if (flat) request.prefix = location.prefix == "/" ? "" : location.prefix;
  else request.prefix = prefix == "/" ? name : prefix + name;
  if (!flat) request.delimiter = "/";
  request.marker = marker;
  request.includeMetadata = true;
  az::CallOptions options;
  if (cancel) options.cancel = cancel->Token();
  auto page = blob->ListBlobs(request, options);
  if (!page.ok()) {
    if (page.error().IsNotFound()) result.error = ENOENT;
    if (page.error().httpStatus == 403) result.error = EACCES;
    return result;
  }
  const std::string containerUri = scheme + location.account + "/" + client->container + "/";
  const auto& listed = page.value();
  const bool empty = listed.blobs.empty() && listed.prefixes.empty();
  if (!flat && directory && marker.empty() && !(empty && !request.prefix.empty())) {
    std::string dirUri = scheme + location.account + "/" + client->container;
    if (prefix.empty() || prefix[0] != '/') dirUri += "/";
    dirUri += prefix;
    records.push_back(CloudList::MakeTransportRecord(CloudList::kDirectory, dirUri, ".", "", 0, 0));
  }
  for (const auto& item : listed.blobs) {
    if (item.name.empty()) continue;
    if (item.name.back() != '/') {
      const std::string leaf = LastComponent(item.name);
      if (!leaf.empty())
        records.push_back(CloudList::MakeTransportRecord(CloudList::kFile, containerUri + item.name, leaf, item.etag,
                                                         item.size, uint64_t(item.lastModifiedMs)));
      continue;
    }
    if (!flat) continue;  // the listed directory's own marker
    std::string trimmed = item.name;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    if (LastComponent(trimmed).empty()) continue;
    records.push_back(CloudList::MakeTransportRecord(CloudList::kDirectory, containerUri + trimmed + "/", trimmed,
                                                     "", 0, uint64_t(item.lastModifiedMs)));
  }
  for (const auto& common : listed.prefixes) {
    std::string trimmed = common.substr(0, common.empty() ? 0 : common.size() - 1);
    records.push_back(
        CloudList::MakeTransportRecord(CloudList::kDirectory, containerUri + common, LastComponent(trimmed), "", 0, 0));
  }
  errno = 0;
  result.ok = true;
  result.next = listed.nextMarker;
  return result;
}

int AZListForCache(const std::shared_ptr<AZClient>& client, const CLOUDURI& location, CloudList::RecordList& records,
                   uint32_t flags) {
  const size_t before = records.size();
  std::string marker;
  do {
    AzListPage page = AZList(client, location, records, marker, nullptr, flags);
    if (!page.ok) {
      records.resize(before);
      errno = page.error;
      return -1;
    }
    marker = page.next;
  } while (!marker.empty());
  return 0;
}
