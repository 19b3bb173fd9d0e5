// The XML documents of the Blob service (pugixml): the container and blob
// listings, the block list in both directions. Parsers return false for a
// document that is not the expected one. Pure functions; any thread.
#pragma once

#include <string>

#include "cloud/az/protocol/AzTypes.h"

namespace tavo::az {

bool ParseListContainers(const std::string& xml, ListContainersResult* out);
bool ParseListBlobs(const std::string& xml, ListBlobsResult* out);
bool ParseBlockList(const std::string& xml, BlockList* out);
std::string BlockListDocument(const std::vector<BlockListEntry>& blocks);

// An RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT") in milliseconds since
// 1970-01-01 UTC; 0 when it does not parse.
int64_t HttpDateToMs(const std::string& text);

}  // namespace tavo::az
