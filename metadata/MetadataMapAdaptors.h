// The record-map calls the file systems make after an operation, each with
// a transaction number the caller took with NextCacheTransId just before:
// delete an entry, mark it stale, add a placeholder for a file being
// written, add a learned record. They return the map's result unchanged.
// Any thread; the map serialises.
#pragma once

#include <cstdint>
#include <string>

#include "metadata/CommonCacheMetadataMap.h"

bool MetadataCacheDeleteObject(CommonCacheMetadataMap& map, uint64_t transId, const std::string& path, int form,
                               uint32_t code, uint32_t origin);
bool MetadataCacheMakeExpired(CommonCacheMetadataMap& map, uint64_t transId, const std::string& path, int form);
// creating: the placeholder's size starts at 0 (false keeps an existing
// record's size).
bool MetadataCacheAddFilePlaceHolder(CommonCacheMetadataMap& map, uint64_t transId, const std::string& path,
                                     bool creating);
bool MetadataCacheAddFileEntry(CommonCacheMetadataMap& map, uint64_t transId, const CloudList::RecordPtr& record);
