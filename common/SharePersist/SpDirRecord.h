// SpDirRecord (class 0x100103): the metadata cache's per-path record, and
// the store-side operations on it: sizing, building and copying, link data,
// the layout check, flag merging and path tests. The layout is a storage
// format shared by every process and build that opens the same database:
//
//   0   SpRecordBase header         56  StatEntry (80 bytes)
//   24  flag word (detailLevel)     136 name area, 16 x N bytes: path NUL target NUL
//   28  owner pid                   ... entry area, 16 x capacity: child keys, or link
//   32  owner lock byte (bit 0)         data (target NUL back-links NUL ... NUL)
//   33  N, the name blocks          last 16: 0xbaadf00d, then the record size
//   36  entries in use
//   40  creation time ms (cloudTimeMs)
//   48  cache time stamp ms (updateTimeMs)
//
// Records built here are owned by the caller (free with FreeRecordBuffer).
// Fields other processes may change in a mapped record (flags, owner pid,
// lock byte, size) are changed atomically. Thread-safe on distinct records.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "common/SharePersist/SpRecord.h"

class WriteSession;

struct StatEntry {
  uint32_t uid;
  uint32_t gid;
  int64_t atimeSec, atimeNsec;
  int64_t mtimeSec, mtimeNsec;
  int64_t ctimeSec, ctimeNsec;
  uint32_t mode;
  uint32_t spare;
  uint64_t linkKey;  // compared by SameContent
  uint64_t size;

  // Equal owner, group, permission bits (low 9) and the three times.
  [[nodiscard]] bool SameAs(const StatEntry& o) const;
  // Same file type, modification time, size and link key.
  [[nodiscard]] bool SameContent(const StatEntry& o) const;
  [[nodiscard]] static StatEntry Init(bool isDirectory, uint64_t size, int64_t mtimeSec, int64_t mtimeNsec);
  // 'D' directory, 'S' symbolic link, 'F' regular file, 0 otherwise.
  [[nodiscard]] char TypeLetter() const;
  // "{<type>-S<size>,M<mtime seconds>}" with type 'L', 'F', 'D' or "T<bits>".
  [[nodiscard]] std::string Print() const;
};
static_assert(sizeof(StatEntry) == 80);

// Equal mode, owner, group, size and the three times.
[[nodiscard]] bool StatEntryMatchesAttributes(const StatEntry& entry, const struct stat& attributes);

// Flag word bits.
enum : uint32_t {
  kSpDeletionMask = 0xf,
  kSpCreateRequested = 0x40,
  kSpDeleteRequested = 0x80,
  kSpInjected = 0x10000,
  kSpDirent = 0x40000,
  kSpCloudStat = 0x100000,
  kSpSymlink = 0x1000000,
  kSpHardlink = 0x2000000,
  kSpHardOriginal = 0x4000000,
  kSpLinkFlags = kSpSymlink | kSpHardlink | kSpHardOriginal,
  kSpMinidir = 0x10000000,
  kSpDirlist = 0x20000000,
  kSpDirComplete = 0x40000000,
};

struct SpDirRecord : SpRecordBase {
  static constexpr uint32_t kClass = kSpDirRecordClass;
  static constexpr uint32_t kNameOffset = 136;

  uint32_t detailLevel;
  int32_t ownerPid;
  uint8_t writerLock;
  uint8_t nameBlocks;
  uint16_t zero34;
  uint32_t dirEntriesCount;
  uint64_t cloudTimeMs;
  uint64_t updateTimeMs;
  StatEntry stat;

  [[nodiscard]] const char* Path() const { return reinterpret_cast<const char*>(this) + kNameOffset; }
  [[nodiscard]] const char* Target() const;
  [[nodiscard]] uint8_t* Entries() { return reinterpret_cast<uint8_t*>(this) + kNameOffset + 16u * nameBlocks; }
  [[nodiscard]] const uint8_t* Entries() const {
    return reinterpret_cast<const uint8_t*>(this) + kNameOffset + 16u * nameBlocks;
  }
  [[nodiscard]] SpKey128* DirEnts() { return reinterpret_cast<SpKey128*>(Entries()); }
  [[nodiscard]] uint32_t Flags() const { return __atomic_load_n(&detailLevel, __ATOMIC_ACQUIRE); }

  // Size rules: for path length n, target length t and e wanted entries.
  [[nodiscard]] static uint32_t RecordSize(size_t n, size_t t, uint64_t entries);
  [[nodiscard]] static uint32_t NameBlocks(size_t n, size_t t);
  // Entries wanted from a count and a growth hint (below 2^60 a percentage
  // or addend; 2^60 + k exactly k, 2^61 + k count + k, 2^62 + k count - k).
  [[nodiscard]] static uint64_t WantedEntries(uint64_t count, uint64_t hint);

  // The record's owner is ownerPid, or this process when it is 0: a
  // writer that knows its pid already (a listing makes thousands of
  // records) saves a system call for each.
  [[nodiscard]] static SpDirRecord* Allocate(uint64_t transId, const char* path, const char* target,
                                             uint64_t entries, uint64_t hint, int ownerPid = 0);
  static void Init(void* buffer, uint64_t transId, const char* path, const char* target, uint64_t entries,
                   uint64_t hint, int ownerPid = 0);
  // A record for a possibly new path carrying the source's attributes (no
  // entries, no link data); null when allocation fails.
  [[nodiscard]] static SpDirRecord* New(uint64_t transId, const SpDirRecord* source, const char* path,
                                        const char* target, uint64_t hint);
  // The source's path, target, entries or link data, with room per the hint.
  [[nodiscard]] static SpDirRecord* CopyWithRoom(uint64_t transId, const SpDirRecord* source, uint64_t hint);

  // Layout check; messages on standard error begin "SpDirRecord::verify(<tag>".
  void verify(const char* tag, const SpKey128& key) const;
};

struct FreeRecordBuffer {
  void operator()(void* record) const;
};
struct NoOpDeleter {
  void operator()(void*) const {}
};
using SpDirRecordPtr = std::unique_ptr<SpDirRecord, FreeRecordBuffer>;

// Flag-word merges of the metadata cache.
[[nodiscard]] uint32_t MergeModeBits(uint32_t oldWord, uint32_t newWord);
[[nodiscard]] uint32_t MergeDetailLevel(uint32_t oldWord, uint32_t newWord);

// "0x<hex>=" then the flag names joined by "/".
[[nodiscard]] std::string RecordFlagNames(uint32_t word);

// Path tests on a record's path.
[[nodiscard]] bool RecordPathIs(const SpDirRecord* record, const std::string& path);
[[nodiscard]] bool RecordIsDirectChild(const SpDirRecord* record, const std::string& folder);

[[nodiscard]] bool StringNotEquals(const std::string& s, const char* c);
[[nodiscard]] bool StringListsDiffer(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The directory-record collection handler: true allows deleting a stale
// record (its parent's listing is stale too, or there is none).
[[nodiscard]] bool CollectDirRecord(const SpKey128& key, SpRecordBase* record, WriteSession& session);
