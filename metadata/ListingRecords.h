// The listing records the metadata record map takes in and hands out: one
// cloud object as a listing reported it or as the cache knows it (kind,
// path, name, entity tag, size, modification time, and in the richer kinds
// a stat block, a link target, a link key and back links). Records are
// shared and never changed after construction except their size.
//
// This is the small subset the record map needs, kept header-only so the
// client layer's full record types (sort keys, default modes) can take its
// place without touching the map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace CloudList {

struct TransportStat {
  uint32_t mode = 0;  // st_mode with the file-type bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  int64_t atimeSec = 0, atimeNsec = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0;
  int64_t ctimeSec = 0, ctimeNsec = 0;
};

class TransportRecord {
 public:
  TransportRecord(char kind, std::string path, std::string name, std::string etag, uint64_t size, uint64_t mtimeMs)
      : kind(kind), path(std::move(path)), name(std::move(name)), etag(std::move(etag)), size(size), mtimeMs(mtimeMs) {
    // One trailing "/" of a directory's name is dropped, and only one.
    if (!this->name.empty() && this->name.back() == '/') this->name.pop_back();
  }
  virtual ~TransportRecord() = default;
  virtual void SetSize(uint64_t s) { size = s; }
  [[nodiscard]] virtual uint64_t GetLinkKey() const { return 0; }
  // The stat block, or null when the record carries no stat data.
  [[nodiscard]] virtual const TransportStat* GetStat() const { return nullptr; }

  char kind;
  std::string path;
  std::string name;
  std::string etag;
  uint64_t size;
  uint64_t mtimeMs;
};

class TransportRecordStat : public TransportRecord {
 public:
  TransportRecordStat(char kind, std::string path, std::string name, std::string etag, uint64_t mtimeMs,
                      const TransportStat& st)
      : TransportRecord(kind, std::move(path), std::move(name), std::move(etag), st.size, mtimeMs),
        hasStat(st.mode != 0),
        stat(st) {}
  void SetSize(uint64_t s) override {
    size = s;
    stat.size = s;
  }
  [[nodiscard]] const TransportStat* GetStat() const override { return hasStat ? &stat : nullptr; }

  bool hasStat;
  TransportStat stat;
};

class TransportRecordSymlink : public TransportRecordStat {
 public:
  TransportRecordSymlink(char kind, std::string path, std::string name, std::string etag, uint64_t mtimeMs,
                         const TransportStat& st, std::string target)
      : TransportRecordStat(kind, std::move(path), std::move(name), std::move(etag), mtimeMs, st),
        target(std::move(target)) {}
  std::string target;
};

class TransportRecordHardLink : public TransportRecordSymlink {
 public:
  TransportRecordHardLink(char kind, std::string path, std::string name, std::string etag, uint64_t mtimeMs,
                          const TransportStat& st, std::string target, uint64_t linkKey,
                          std::vector<std::string> backLinks)
      : TransportRecordSymlink(kind, std::move(path), std::move(name), std::move(etag), mtimeMs, st,
                               std::move(target)),
        linkKey(linkKey),
        backLinks(std::move(backLinks)) {}
  [[nodiscard]] uint64_t GetLinkKey() const override { return linkKey; }
  uint64_t linkKey;
  std::vector<std::string> backLinks;
};

using TransportRecordPtr = std::shared_ptr<const TransportRecord>;

inline std::shared_ptr<TransportRecord> MakeTransportRecord(char kind, std::string path, std::string name,
                                                            std::string etag, uint64_t size, uint64_t mtimeMs) {
  return std::make_shared<TransportRecord>(kind, std::move(path), std::move(name), std::move(etag), size, mtimeMs);
}
inline std::shared_ptr<TransportRecordStat> MakeTransportRecordStat(char kind, std::string path, std::string name,
                                                                    std::string etag, uint64_t mtimeMs,
                                                                    const TransportStat& st) {
  return std::make_shared<TransportRecordStat>(kind, std::move(path), std::move(name), std::move(etag), mtimeMs,
                                               st);
}
// Without stat data a link's size is its target's length, as lstat reports.
inline std::shared_ptr<TransportRecordSymlink> MakeTransportRecordSymlink(std::string path, std::string name,
                                                                          std::string etag, uint64_t mtimeMs,
                                                                          std::string target) {
  auto r = std::make_shared<TransportRecordSymlink>('S', std::move(path), std::move(name), std::move(etag), mtimeMs,
                                                    TransportStat{}, std::move(target));
  r->size = r->target.size();
  return r;
}
inline std::shared_ptr<TransportRecordHardLink> MakeTransportRecordHardLink(
    std::string path, std::string name, std::string etag, uint64_t mtimeMs, const TransportStat& st,
    std::string target, bool isSymlink, bool isOriginal, uint64_t linkKey, std::vector<std::string> backLinks) {
  char kind = isOriginal ? (isSymlink ? 's' : 'f') : (isSymlink ? 'h' : 'H');
  return std::make_shared<TransportRecordHardLink>(kind, std::move(path), std::move(name), std::move(etag), mtimeMs,
                                                   st, std::move(target), linkKey, std::move(backLinks));
}

// Names each followed by a NUL, then one more NUL.
inline size_t PackedNameListSize(const std::vector<std::string>& names) {
  size_t n = 1;
  for (const auto& s : names) n += s.size() + 1;
  return n;
}

}  // namespace CloudList
