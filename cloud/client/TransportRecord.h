// Transport records: one object of a cloud store as a listing reported it
// or as the metadata cache knows it (kind, full path, name, entity tag,
// size, modification time, and in the richer kinds POSIX stat data, a link
// target and a hard-link identity). Records are made by the factories below,
// held by shared ownership and never changed after they are shared, except
// their size by the code that made them; so holders on any thread read the
// fields without locks. SortKey is the inode number the file systems report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace CloudList {

// The kind characters.
inline constexpr char kDirectory = 'D';
inline constexpr char kFile = 'F';
inline constexpr char kUntyped = 'U';  // a marker record without stat data
inline constexpr char kSymlink = 'S';
inline constexpr char kHardLinkFile = 'H';     // a further name of a regular file
inline constexpr char kHardLinkSymlink = 'h';  // a further name of a symbolic link
inline constexpr char kOriginalFile = 'f';     // the name that owns a hard-linked file
inline constexpr char kOriginalSymlink = 's';

[[nodiscard]] inline bool IsSymlinkKind(char kind) {
  return kind == kSymlink || kind == kHardLinkSymlink || kind == kOriginalSymlink;
}
// 'H' and 'h': the case bit does not matter.
[[nodiscard]] inline bool IsHardLinkName(char kind) { return (kind & 0xDF) == 'H'; }
[[nodiscard]] inline bool IsHardLinkOriginal(char kind) {
  return kind == kOriginalFile || kind == kOriginalSymlink;
}

struct TransportTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};

// A POSIX stat block; mode carries the file-type bits, and 0 means "no data".
struct TransportStat {
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  TransportTime atime;
  TransportTime mtime;
  TransportTime ctime;
  // The inode number kept with the name's POSIX attributes (a renamed name
  // keeps the one it had); 0: none kept, the record's path gives one.
  uint64_t inode = 0;
};

class TransportRecord {
 public:
  // One trailing "/" of name is dropped; path and etag are kept as given.
  TransportRecord(char kind, std::string path, std::string name, std::string etag, uint64_t size,
                  uint64_t mtimeMs);
  TransportRecord(const TransportRecord&) = delete;
  TransportRecord& operator=(const TransportRecord&) = delete;

  virtual void SetSize(uint64_t newSize);
  // The first two bytes of the base name in the top 16 bits (so a sort by
  // key groups entries by them), over the low 48 bits of
  // CityHash64(path) ^ mtimeMs: the same in every process.
  [[nodiscard]] virtual uint64_t SortKey() const;
  // The number a persistent record keeps as its link key: the one all
  // names of a hard-linked file share, or a kept inode number; 0: none.
  [[nodiscard]] virtual uint64_t GetLinkKey() const { return 0; }
  // Null when the record carries no stat data.
  [[nodiscard]] virtual const TransportStat* GetStat() const { return nullptr; }
  virtual ~TransportRecord();

  char kind;
  std::string path;  // scheme "://" bucket "/" key; a directory's ends with "/"
  std::string name;  // relative to the listed directory or prefix
  std::string etag;  // empty when unknown
  uint64_t size;
  uint64_t mtimeMs;  // milliseconds since the epoch; 0 when unknown
};

class TransportRecordStat : public TransportRecord {
 public:
  TransportRecordStat(char kind, std::string path, std::string name, std::string etag,
                      uint64_t mtimeMs, const TransportStat& block);

  // The record's size and the block's.
  void SetSize(uint64_t newSize) override;
  [[nodiscard]] const TransportStat* GetStat() const override { return hasStat ? &stat : nullptr; }
  // The block's kept inode number, when it has one.
  [[nodiscard]] uint64_t SortKey() const override;
  [[nodiscard]] uint64_t GetLinkKey() const override { return stat.inode; }

  bool hasStat;  // the block's mode was not 0
  TransportStat stat;
};

class TransportRecordSymlink : public TransportRecordStat {
 public:
  TransportRecordSymlink(char kind, std::string path, std::string name, std::string etag,
                         uint64_t mtimeMs, const TransportStat& block, std::string linkTarget);
  ~TransportRecordSymlink() override;

  std::string target;
};

class TransportRecordHardLink : public TransportRecordSymlink {
 public:
  TransportRecordHardLink(char kind, std::string path, std::string name, std::string etag,
                          uint64_t mtimeMs, const TransportStat& block, std::string linkTarget,
                          uint64_t key, std::vector<std::string> links);

  // Every name of one hard-linked file reports its link key, when it has one.
  [[nodiscard]] uint64_t SortKey() const override;
  [[nodiscard]] uint64_t GetLinkKey() const override { return linkKey; }

  uint64_t linkKey;  // the inode number all names share
  // On an original: the paths of its other names.
  std::vector<std::string> backLinks;
};

// Marks a record that carries the store's user metadata.
class TransportRecordUserMeta : public TransportRecord {
 public:
  using TransportRecord::TransportRecord;
  ~TransportRecordUserMeta() override;
};

using RecordPtr = std::shared_ptr<TransportRecord>;
using RecordList = std::vector<RecordPtr>;

[[nodiscard]] RecordPtr MakeTransportRecord(char kind, std::string path, std::string name,
                                            std::string etag, uint64_t size, uint64_t mtimeMs);
// size from the block; stat data when the block's mode is not 0.
[[nodiscard]] std::shared_ptr<TransportRecordStat> MakeTransportRecordStat(
    char kind, std::string path, std::string name, std::string etag, uint64_t mtimeMs,
    const TransportStat& block);
// Kind 'S' with stat data.
[[nodiscard]] std::shared_ptr<TransportRecordSymlink> MakeTransportRecordSymlink(
    std::string path, std::string name, std::string etag, uint64_t mtimeMs,
    const TransportStat& block, std::string target);
// Kind 'S' without stat data; its size is the target's length, as lstat
// reports for links.
[[nodiscard]] std::shared_ptr<TransportRecordSymlink> MakeTransportRecordSymlink(
    std::string path, std::string name, std::string etag, uint64_t mtimeMs, std::string target);
// 'H', 'h' (isSymlink), 'f' (isOriginal) or 's' (both).
[[nodiscard]] std::shared_ptr<TransportRecordHardLink> MakeTransportRecordHardLink(
    std::string path, std::string name, std::string etag, uint64_t mtimeMs,
    const TransportStat& block, std::string target, bool isSymlink, bool isOriginal,
    uint64_t linkKey, std::vector<std::string> backLinks);

// A list of names as persistent records store it: each name and a NUL,
// then one more NUL (an empty list is the single NUL).
[[nodiscard]] std::string PackNameList(const std::vector<std::string>& names);
[[nodiscard]] size_t PackedNameListSize(const std::vector<std::string>& names);
// The names of a packed block, up to its first empty name.
[[nodiscard]] std::vector<std::string> UnpackNameList(const std::string& block);

}  // namespace CloudList

// The st_mode to report: the record's stat mode when it has a real one,
// else 0120777 for the link kinds, 040777 for 'D', 0100777 otherwise.
[[nodiscard]] uint32_t DefaultModeForRecord(const CloudList::TransportRecord& record);
