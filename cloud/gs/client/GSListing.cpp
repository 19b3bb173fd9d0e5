// GSOps::ListDirectory: one GCS listing turned into the metadata cache's
// records.
#include <cerrno>
#include <memory>

#include "cloud/gs/client/GSMetaRecord.h"
#include "cloud/gs/client/GSOps.h"
#include "cloud/gs/protocol/GsComposite.h"
#include "common/CloudLog.h"

namespace gs = tavo::gs;

GSMetaRecord::~GSMetaRecord() = default;

namespace {

std::string WithoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// base + the name as a directory path ("/" at the end); a name that is
// nothing but slashes names the base itself.
std::string DirectoryPath(const std::string& base, const std::string& name) {
  std::string stem = WithoutTrailingSlashes(name);
  return stem.empty() ? base : base + stem + "/";
}

void PutFirst(CloudList::RecordList& out, CloudList::RecordPtr record) { out.insert(out.begin(), std::move(record)); }

CloudList::RecordPtr DotRecord(const std::string& path, const gs::ObjectMetadata& metadata = {}, uint64_t mtimeMs = 0,
                               uint32_t full = 0) {
  return std::make_shared<GSMetaRecord>(CloudList::kDirectory, path, ".", "", 0, mtimeMs, metadata, full);
}

bool EndsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }

// A listing refused as a missing bucket is ENOENT, one refused to the
// caller's credentials EACCES, as on S3; any other failure is EIO.
int ListingErrno(const gs::GsError& error) {
  switch (error.code) {
    case gs::GsCode::NotFound:
      return ENOENT;
    case gs::GsCode::PermissionDenied:
    case gs::GsCode::Unauthenticated:
      return EACCES;
    default:
      return EIO;
  }
}

}  // namespace

int GSOps::ListDirectory(gs::GsProtocolClient& storage, const std::string& userProject, const CLOUDURI& location,
                         CloudList::RecordList& out, const std::atomic<bool>& keepGoing, uint32_t flags,
                         bool alternate) {
  const std::string base = std::string(alternate ? "altgs://" : "gs://") + location.bucket + "/";
  const std::string listed = GSObjectName(location);
  const bool recursive = (flags & kListRecursive) != 0;
  if (listed.empty()) PutFirst(out, CloudList::MakeTransportRecord(CloudList::kDirectory, base, ".", "", 0, 0));

  const bool directoryListing = listed.empty() || EndsWithSlash(listed);
  const bool noAcl = directoryListing && (flags & kListNoAcl) != 0;
  const uint32_t full = noAcl ? 0 : 1;

  gs::ListObjectsRequest request;
  request.bucket = location.bucket;
  request.prefix = listed;
  request.delimiter = recursive ? "" : "/";
  request.projection = noAcl ? gs::Projection::NoAcl : gs::Projection::Full;
  gs::CallOptions options;
  options.userProject = userProject;
  gs::ObjectListReader reader(storage, request, options, (flags & kListReadAhead) != 0);

  gs::ListEntry entry;
  while (reader.Next(&entry)) {
    if (!keepGoing.load()) {
      errno = EINTR;
      return -1;
    }
    if (entry.kind == gs::ListEntry::Error) {
      // Nothing of a partial listing may be stored: it would mark the
      // entries of the missing pages deleted.
      CloudLogPrintf(LOG_TRACE, "%s", entry.error.Describe().c_str());
      out.clear();
      errno = ListingErrno(entry.error);
      return -1;
    }
    if (entry.kind == gs::ListEntry::Prefix) {
      const std::string& prefix = entry.prefix;
      const std::string rest = prefix.substr(std::min(listed.size(), prefix.size()));
      if (rest == "/" && !recursive) {
        PutFirst(out, DotRecord(DirectoryPath(base, prefix)));
        continue;
      }
      out.push_back(std::make_shared<GSMetaRecord>(CloudList::kDirectory, DirectoryPath(base, prefix),
                                                   WithoutTrailingSlashes(rest), "", 0, 0, gs::ObjectMetadata{}, 0));
      continue;
    }
    const gs::ObjectMetadata& object = entry.object;
    const uint64_t mtimeMs = object.updatedMs > 0 ? static_cast<uint64_t>(object.updatedMs) : 0;
    std::string rest = object.name.substr(std::min(listed.size(), object.name.size()));
    if (rest.empty() && EndsWithSlash(listed)) {
      PutFirst(out, DotRecord(DirectoryPath(base, object.name), object, mtimeMs, full));
      continue;
    }
    if (rest.empty()) rest = location.name;
    if (EndsWithSlash(rest)) {
      out.push_back(std::make_shared<GSMetaRecord>(CloudList::kDirectory, DirectoryPath(base, object.name),
                                                   WithoutTrailingSlashes(rest), object.etag, object.size, mtimeMs,
                                                   object, full));
    } else {
      const std::string path = object.name == "/" ? base : base + object.name;
      out.push_back(std::make_shared<GSMetaRecord>(CloudList::kFile, path, rest, object.etag, object.size, mtimeMs,
                                                   object, full));
    }
  }
  if (!out.empty() && EndsWithSlash(listed)) {
    const CloudList::TransportRecord& first = *out.front();
    if (first.name != "." && first.path != base + listed && first.path != base + listed + "/")
      PutFirst(out, DotRecord(base + listed));
  }
  return 0;
}
