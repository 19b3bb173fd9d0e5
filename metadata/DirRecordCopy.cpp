// Rebuilding directory records with their link data.
#include "metadata/DirRecordCopy.h"

#include <cstring>
#include <string>
#include <vector>

#include "metadata/ListingRecords.h"

namespace {
constexpr uint64_t kExactSlots = uint64_t{1} << 60;
}

SpDirRecordPtr CopyRecordAs(uint64_t transId, const SpDirRecord* source, const char* path, const char* etag) {
  if (!(source->Flags() & kSpLinkFlags)) return SpDirRecordPtr(SpDirRecord::New(transId, source, path, etag, 0));
  const char* target = source->LinkTarget();
  const std::vector<std::string> links = source->BackLinks();
  // target NUL, then the packed back-link list.
  std::string data = target ? target : "";
  data += '\0';
  for (const auto& l : links) data.append(l).push_back('\0');
  data += '\0';
  const uint64_t slots = (CloudList::PackedNameListSize(links) + std::strlen(target ? target : "")) / 16 + 1;
  SpDirRecordPtr r(SpDirRecord::New(transId, source, path, etag, kExactSlots + slots));
  if (!r) return r;
  std::memcpy(r->Entries(), data.data(), data.size());
  return r;
}
