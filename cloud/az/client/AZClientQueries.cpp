// The questions the metadata cache and the client lookup ask of a
// container's client: directory status, the accounts and containers above
// the containers, the POSIX mode of the container's metadata, and whether
// one blob exists.
#include <cerrno>
#include <initializer_list>
#include <set>
#include <string_view>

#include "cloud/az/client/AZClient.h"
#include "cloud/client/BucketStore.h"
#include "cloud/client/DirectoryStatusClassifier.h"
#include "cloud/client/NamedRetry.h"
#include "common/CloudLog.h"

namespace az = tavo::az;

namespace {

constexpr uint32_t kCreateRequested = 0x40;

std::string DirectoryKey(const CLOUDURI& where) {
  std::string d = where.name;
  if (d.empty() || d.back() != '/') d += "/";
  if (where.prefix == "/") return d;
  if (where.name.empty()) return where.prefix;
  return where.prefix + d;
}

// Joined by appending: GCC 12 misreads chains of operator+ here (-Wrestrict).
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

CloudList::RecordPtr Directory(const std::string& path, const std::string& name, uint64_t mtimeMs) {
  return CloudList::MakeTransportRecord(CloudList::kDirectory, path, name, "", 0, mtimeMs);
}

}  // namespace

int32_t AZClient::RequestDirectoryStatus(const CLOUDURI& where, int flags, int maxResults) {
  const std::string key = DirectoryKey(where);
  const int limit = maxResults < 1 ? 10 : maxResults;
  if (!blob_) return kDirStatusUnknown;
  if (key.empty()) return kDirStatusEmpty;  // the container root
  auto blob = GetContainer(false);
  if (!blob) {
    // No container is no directory: reading it as an empty one would make
    // a missing or unreachable container look like a folder.
    errno = ContainerMissing() ? ENOENT : EIO;
    return kDirStatusUnknown;
  }
  az::ListBlobsRequest request;
  request.container = container;
  request.prefix = key;
  request.delimiter.assign(1, '/');
  request.maxResults = limit;
  az::CallOptions options;
  options.retry = &az::NoRetry::Instance();  // the named loop is the only one
  auto listed = RunNamedRetry(
      "AZClient::RequestDirectoryStatus", (flags & kCreateRequested) ? 64 : 1, 10, 1000,
      [&] {
        auto page = blob->ListBlobs(request, options);
        if (!page.ok()) CloudLogPrintf(LOG_WARNING, "RequestDirectoryStatus: %s", page.error().Describe().c_str());
        return page;
      },
      [](const az::AzOutcome<az::ListBlobsResult>& page) { return page.ok(); });
  if (!listed.ok()) {
    CloudLogPrintf(LOG_ERROR, "%s", "RequestDirectoryStatus");
    errno = EINVAL;
    return kDirStatusUnknown;
  }
  DirectoryStatusClassifier classifier(key);
  int seen = 0;
  auto feed = [&](const std::string& name) {
    ++seen;
    return classifier.Add(name);
  };
  for (const auto& item : listed.value().blobs)
    if (seen >= limit || feed(item.name)) return classifier.Result();
  for (const auto& prefix : listed.value().prefixes)
    if (seen >= limit || feed(prefix)) return classifier.Result();
  return classifier.Result();
}

void AZClient::ListBuckets(CloudList::RecordList& records) { (void)ListContainers(records, ""); }

int AZClient::ListBucketsOf(const CLOUDURI& where, CloudList::RecordList& records) {
  return ListContainers(records, where.account);
}

int AZClient::ListContainers(CloudList::RecordList& records, const std::string& asked) {
  const std::string root = alternate ? "altaz://" : "az://";
  auto refuse = [&] {
    records.clear();
    errno = ENOENT;
    return -1;
  };
  if (credentials.uses_credential_store) {
    // Entries are named account "_" container; nothing is asked of the service.
    CloudList::RecordList entries;
    (void)ListBucketStore(entries, "az");
    records.push_back(Directory(asked.empty() ? "az://" : Join({"az://", asked, "/"}), ".", 0));
    std::set<std::string> accounts;
    bool any = false;
    for (size_t i = 1; i < entries.size(); ++i) {
      const std::string& name = entries[i]->name;
      const size_t sep = name.find('_');
      if (sep == std::string::npos || sep + 1 >= name.size()) continue;
      const std::string entryAccount = name.substr(0, sep);
      const std::string entryContainer = name.substr(sep + 1);
      if (asked.empty()) {
        if (accounts.insert(entryAccount).second)
          records.push_back(Directory(Join({"az://", entryAccount, "/"}), entryAccount, 0));
      } else if (entryAccount == asked) {
        any = true;
        records.push_back(
            Directory(Join({"az://", asked, "/", entryContainer, "/"}), entryContainer,
                      entries[i]->mtimeMs));
      }
    }
    if (!asked.empty() && !any) return refuse();
    return 0;
  }
  if (asked.empty()) {
    records.push_back(Directory(root, ".", 0));
    if (!account.empty()) records.push_back(Directory(Join({root, account, "/"}), account, 0));
    return 0;
  }
  records.push_back(Directory(Join({root, asked, "/"}), ".", 0));
  if (account.empty() || account != asked) {
    CloudLogPrintf(LOG_TRACE, "ListContainers was called for acccount: %s but client was created for account: %s",
                   asked.c_str(), account.c_str());
    return refuse();
  }
  if (!blob_) return refuse();
  std::string marker;
  do {
    auto page = blob_->ListContainers(marker);
    if (!page.ok()) {
      CloudLogPrintf(LOG_ERROR, "ListContainers: %s", page.error().Describe().c_str());
      records.clear();  // a partial listing must not read as the whole account
      errno = EIO;
      return -1;
    }
    for (const auto& item : page.value().containers)
      records.push_back(Directory(Join({root, asked, "/", item.name, "/"}), item.name, uint64_t(item.lastModifiedMs)));
    marker = page.value().nextMarker;
  } while (!marker.empty());
  errno = 0;
  return 0;
}

AZClient::PosixMode AZClient::QueryBucketPosixMode(const std::string& bucketUri) {
  if (!blob_) return PosixMode::Unset;
  auto blob = GetContainer(false);
  if (!blob) return PosixMode::Unset;
  CloudLogPrintf(LOG_TRACE, "Querying tags for bucket %s\n", bucketUri.c_str());
  auto properties = blob->GetContainerProperties(container);
  if (!properties.ok()) return PosixMode::Unset;
  std::vector<BucketTag> tags;
  for (const auto& [key, value] : properties.value().metadata) tags.push_back({key, value});
  return PosixModeFromTags(tags, bucketUri, "container");
}

std::optional<bool> AZClient::BucketExists() {
  if (GetContainer(false)) return true;
  if (ContainerMissing()) return false;
  return std::nullopt;
}

bool AZClient::FileExists(const CLOUDURI& where) {
  if (!blob_ || where.name.empty()) return false;
  auto blob = GetContainer(false);
  if (!blob) return false;
  const std::string key = (where.prefix == "/" ? "" : where.prefix) + where.name;
  auto properties = blob->GetBlobProperties(container, key);
  if (properties.ok()) return true;
  if (!properties.error().IsNotFound()) CloudLogPrintf(LOG_ERROR, "FileExists: %s", properties.error().Describe().c_str());
  return false;
}
