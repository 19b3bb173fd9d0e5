#include "cloud/client/TransportRecord.h"

#include <utility>

#include "common/CityHash.h"

namespace CloudList {

namespace {

std::string WithoutOneTrailingSlash(std::string name) {
  if (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

}  // namespace

TransportRecord::TransportRecord(char kind, std::string path, std::string name, std::string etag,
                                 uint64_t size, uint64_t mtimeMs)
    : kind(kind),
      path(std::move(path)),
      name(WithoutOneTrailingSlash(std::move(name))),
      etag(std::move(etag)),
      size(size),
      mtimeMs(mtimeMs) {}

TransportRecord::~TransportRecord() = default;

void TransportRecord::SetSize(uint64_t newSize) { size = newSize; }

uint64_t TransportRecord::SortKey() const {
  uint64_t h = CityHash64(path.data(), path.size()) ^ mtimeMs;
  // The base name starts after the last "/" before the final character, so
  // a directory's own trailing "/" is skipped.
  size_t start = 0;
  if (path.size() >= 2) {
    size_t slash = path.rfind('/', path.size() - 2);
    if (slash != std::string::npos) start = slash + 1;
  }
  auto byteAt = [&](size_t i) -> uint64_t {
    return i < path.size() ? static_cast<unsigned char>(path[i]) : 0;
  };
  uint64_t c1 = byteAt(start);
  uint64_t c2 = byteAt(start + 1);
  if (c2 == '/') c2 = 0;
  return (c1 << 56) | (c2 << 48) | (h & 0xFFFFFFFFFFFFull);
}

TransportRecordStat::TransportRecordStat(char kind, std::string path, std::string name,
                                         std::string etag, uint64_t mtimeMs,
                                         const TransportStat& block)
    : TransportRecord(kind, std::move(path), std::move(name), std::move(etag), block.size, mtimeMs),
      hasStat(block.mode != 0),
      stat(block) {}

uint64_t TransportRecordStat::SortKey() const { return stat.inode != 0 ? stat.inode : TransportRecord::SortKey(); }

void TransportRecordStat::SetSize(uint64_t newSize) {
  size = newSize;
  stat.size = newSize;
}

TransportRecordSymlink::TransportRecordSymlink(char kind, std::string path, std::string name,
                                               std::string etag, uint64_t mtimeMs,
                                               const TransportStat& block, std::string linkTarget)
    : TransportRecordStat(kind, std::move(path), std::move(name), std::move(etag), mtimeMs, block),
      target(std::move(linkTarget)) {}

TransportRecordSymlink::~TransportRecordSymlink() = default;

TransportRecordHardLink::TransportRecordHardLink(char kind, std::string path, std::string name,
                                                 std::string etag, uint64_t mtimeMs,
                                                 const TransportStat& block, std::string linkTarget,
                                                 uint64_t key, std::vector<std::string> links)
    : TransportRecordSymlink(kind, std::move(path), std::move(name), std::move(etag), mtimeMs, block,
                             std::move(linkTarget)),
      linkKey(key),
      backLinks(std::move(links)) {}

uint64_t TransportRecordHardLink::SortKey() const {
  return linkKey != 0 ? linkKey : TransportRecordStat::SortKey();
}

TransportRecordUserMeta::~TransportRecordUserMeta() = default;

RecordPtr MakeTransportRecord(char kind, std::string path, std::string name, std::string etag,
                              uint64_t size, uint64_t mtimeMs) {
  return std::make_shared<TransportRecord>(kind, std::move(path), std::move(name), std::move(etag),
                                           size, mtimeMs);
}

std::shared_ptr<TransportRecordStat> MakeTransportRecordStat(char kind, std::string path,
                                                             std::string name, std::string etag,
                                                             uint64_t mtimeMs,
                                                             const TransportStat& block) {
  return std::make_shared<TransportRecordStat>(kind, std::move(path), std::move(name),
                                               std::move(etag), mtimeMs, block);
}

std::shared_ptr<TransportRecordSymlink> MakeTransportRecordSymlink(std::string path,
                                                                   std::string name,
                                                                   std::string etag,
                                                                   uint64_t mtimeMs,
                                                                   const TransportStat& block,
                                                                   std::string target) {
  return std::make_shared<TransportRecordSymlink>(kSymlink, std::move(path), std::move(name),
                                                  std::move(etag), mtimeMs, block,
                                                  std::move(target));
}

std::shared_ptr<TransportRecordSymlink> MakeTransportRecordSymlink(std::string path,
                                                                   std::string name,
                                                                   std::string etag,
                                                                   uint64_t mtimeMs,
                                                                   std::string target) {
  auto record = MakeTransportRecordSymlink(std::move(path), std::move(name), std::move(etag),
                                           mtimeMs, TransportStat{}, std::move(target));
  record->size = record->target.size();  // the block stays all zero
  return record;
}

std::shared_ptr<TransportRecordHardLink> MakeTransportRecordHardLink(
    std::string path, std::string name, std::string etag, uint64_t mtimeMs,
    const TransportStat& block, std::string target, bool isSymlink, bool isOriginal,
    uint64_t linkKey, std::vector<std::string> backLinks) {
  char kind = isOriginal ? (isSymlink ? kOriginalSymlink : kOriginalFile)
                         : (isSymlink ? kHardLinkSymlink : kHardLinkFile);
  return std::make_shared<TransportRecordHardLink>(kind, std::move(path), std::move(name),
                                                   std::move(etag), mtimeMs, block,
                                                   std::move(target), linkKey,
                                                   std::move(backLinks));
}

std::string PackNameList(const std::vector<std::string>& names) {
  std::string block;
  block.reserve(PackedNameListSize(names));
  for (const std::string& name : names) {
    block += name;
    block += '\0';
  }
  block += '\0';
  return block;
}

size_t PackedNameListSize(const std::vector<std::string>& names) {
  size_t size = 1;
  for (const std::string& name : names) size += name.size() + 1;
  return size;
}

std::vector<std::string> UnpackNameList(const std::string& block) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\0', pos);
    if (end == std::string::npos) end = block.size();
    if (end == pos) break;
    names.emplace_back(block, pos, end - pos);
    pos = end + 1;
  }
  return names;
}

}  // namespace CloudList

uint32_t DefaultModeForRecord(const CloudList::TransportRecord& record) {
  if (const CloudList::TransportStat* st = record.GetStat()) {
    if (st->mode != 0 && st->mode != 0xFFFFFFFFu) return st->mode;
  }
  if (CloudList::IsSymlinkKind(record.kind)) return 0120777;
  if (record.kind == CloudList::kDirectory) return 040777;
  return 0100777;
}
