/*
 * Forwards each call straight to the map it is given, with no locking, checks or state of its own,
 * and hands back the map's answer.
 */
#include "metadata/MetadataMapAdaptors.h"

bool MetadataCacheDeleteObject(CommonCacheMetadataMap& map, uint64_t transId, const std::string& path, int form,
                               uint32_t code, uint32_t origin) {
  return map.DeleteObject(transId, path, form, code, origin);
}

bool MetadataCacheMakeExpired(CommonCacheMetadataMap& map, uint64_t transId, const std::string& path, int form) {
  return map.MakeExpired(transId, path, form);
}

bool MetadataCacheAddFilePlaceHolder(CommonCacheMetadataMap& map, uint64_t transId, const std::string& path,
                                     bool creating) {
  return map.AddFilePlaceHolderEntry(transId, path, creating, 0);
}

bool MetadataCacheAddFileEntry(CommonCacheMetadataMap& map, uint64_t transId, const CloudList::RecordPtr& record) {
  // The map gets a pointer to an empty attribute set, not a null one; the set lives only until the
  // call returns.
  const AttributeRecords none;
  return map.AddFileEntry(transId, record, &none, 0);
}
