// Rebuilding directory records with their link data.
#include "metadata/DirRecordCopy.h"

#include <cstring>
#include <string>
#include <vector>

#include "cloud/client/TransportRecord.h"

namespace {
constexpr uint64_t kExactSlots = uint64_t{1} << 60;
}

std::string PackLinkData(const std::string& target, const std::vector<std::string>& backLinks) {
  std::string data = target;
  data += '\0';
  return data + CloudList::PackNameList(backLinks);
}

uint64_t LinkDataSlots(const std::string& target, const std::vector<std::string>& backLinks) {
  // The + 1 rounds up with the target's NUL counted: 15 bytes of target and list make 16 with the
  // NUL and need one slot, 16 make 17 and need two.
  return (CloudList::PackedNameListSize(backLinks) + target.size()) / 16 + 1;
}

SpDirRecordPtr CopyRecordAs(uint64_t transId, const SpDirRecord* source, const char* path, const char* etag) {
  if (!(source->Flags() & kSpLinkFlags)) return SpDirRecordPtr(SpDirRecord::New(transId, source, path, etag, 0));
  const char* linkTarget = source->LinkTarget();
  const std::string target = linkTarget ? linkTarget : "";
  return CopyRecordWithLinkData(transId, source, path, etag, target, source->BackLinks());
}

SpDirRecordPtr CopyRecordWithLinkData(uint64_t transId, const SpDirRecord* source, const char* path,
                                      const char* etag, const std::string& target,
                                      const std::vector<std::string>& backLinks) {
  const std::string data = PackLinkData(target, backLinks);
  // kExactSlots is a single high bit, far above a real slot count, so the sum keeps both apart.
  SpDirRecordPtr r(SpDirRecord::New(transId, source, path, etag, kExactSlots + LinkDataSlots(target, backLinks)));
  if (!r) return r;
  // data.size() counts the embedded NUL, and the slots requested above must cover all of it, or
  // this copy would run past the entry area.
  std::memcpy(r->Entries(), data.data(), data.size());
  return r;
}
