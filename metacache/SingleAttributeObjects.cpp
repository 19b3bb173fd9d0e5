// The single-attribute objects of an entry: empty objects in the "S/"
// folder of its directory's hidden folder, each name encoding one
// attribute record.
#include "metacache/AttributeReaders.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metadata/MetadataHelpers.h"

namespace {

// Recursive, the name taken as a folder: every object below it.
constexpr uint32_t kListSingleAttributes = 0x12;

}  // namespace

bool CommonCacheMetadataHybrid::ProcessSingleAttributeObjects(const CLOUDURI& uri,
                                                              const std::shared_ptr<CloudClient>& client,
                                                              int enabled, const CreateObject& create) {
  if (enabled == 0 || !client) return false;
  const CLOUDURI listUri = MakeSingleAttributeUri(uri, uri.name, false);
  CloudList::RecordList records;
  if (FetchListing(client, listUri, records, kListSingleAttributes) != 0 || records.empty()) return false;
  return WriteRemovalMarker(uri, client, create);
}

CloudList::RecordList CommonCacheMetadataHybrid::CollectAttributeObjectsOfPath(const std::shared_ptr<CloudClient>& client,
                                                                               const std::string& directory) {
  CloudList::RecordList links;
  if (!client) return links;
  const std::string text = directory + (!directory.empty() && directory.back() == '/' ? "dummy" : "/dummy");
  const CLOUDURI listUri = MakeSingleAttributeUri(GetClientManager().ParseUri(text), "", false);
  CloudList::RecordList listed;
  // A failed listing gives what an empty one gives: no records.
  if (FetchListing(client, listUri, listed, kListSingleAttributes) == 0)
    (void)GroupAttributeRecords(listed, links, directory);
  return links;
}
