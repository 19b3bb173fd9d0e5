/*
 * Parses test locations and answers a cloud client's questions about them from a local back end.
 * ParseTestCloudUri splits the path, RequestDirectoryStatus joins it again and lists that folder,
 * and DirectoryExists and DirectoryIsEmpty only interpret its status. MakeClient gives each new
 * client the manager's own two back end pointers.
 */
#include "clientfs/TestCloudClient.h"

#include "clientfs/FileAttrib.h"

CLOUDURI ParseTestCloudUri(std::string_view text) {
  static constexpr std::string_view kMarker = "://?/";
  CLOUDURI uri;
  size_t marker = text.find(kMarker);
  if (marker == std::string_view::npos) {
    size_t sep = text.find("://");
    // The size test comes before the index, so a text that ends in "://" is not read past its end.
    bool namesBucket = sep != std::string_view::npos && sep + 3 < text.size() && text[sep + 3] == '?';
    if (namesBucket)
      uri.bucket.assign(1, '?');
    else
      uri.bucket = kDefaultClientKey;
    return uri;
  }
  uri.bucket.assign(1, '?');
  size_t keyStart = marker + kMarker.size();
  size_t lastSlash = text.rfind('/');
  if (lastSlash >= keyStart) uri.prefix = std::string(text.substr(keyStart, lastSlash + 1 - keyStart));
  uri.name = std::string(text.substr(lastSlash + 1));
  return uri;
}

int32_t TestCloudClient::RequestDirectoryStatus(const CLOUDURI& location, int, int) {
  if (!local_) return kDirStatusUnknown;
  std::string folder = "/" + location.prefix + location.name + "/";
  DirEntryList entries;
  if (local_->readDir(folder.c_str(), &entries, 0) != 0) return kDirStatusUnknown;
  for (const auto& entry : entries) {
    if (entry->name != "." && entry->name != "..") return kDirStatusEntries;
  }
  return kDirStatusEmpty;
}

void TestCloudClient::ListBuckets(CloudList::RecordList& records) {
  records.push_back(CloudList::MakeTransportRecord(CloudList::kDirectory, std::string(SchemeName()) + "://?/", "",
                                                  "?", 0, 0));
}

int TestCloudClient::BucketComponentCount(const char* path) {
  return fs_ ? fs_->BucketComponentCount(path) : 1;
}

bool TestCloudClient::DirectoryExists(const CLOUDURI& location) {
  // A folder that cannot be listed, for whatever reason, counts as not existing.
  return RequestDirectoryStatus(CLOUDURI(location), 0, 0) != kDirStatusUnknown;
}

bool TestCloudClient::DirectoryIsEmpty(const CLOUDURI& location) {
  return RequestDirectoryStatus(CLOUDURI(location), 0, 0) == kDirStatusEmpty;
}

std::shared_ptr<CloudClient> TestCloudClientManager::MakeClient(const CLOUDURI& location,
                                                                bool alternate) {
  auto client = std::make_shared<TestCloudClient>(fs_, local_);
  client->alternate = alternate;
  client->credentials.bucket = location.bucket;
  return client;
}
