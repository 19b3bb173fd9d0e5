// SpRedirection: the shared-store record that says "descriptor fd of
// process pid refers to the cloud file at path, opened with these flags".
// A process writes one for each cloud descriptor just before exec, so that
// the new image (same pid) and its forked children can re-open the file
// under the same number. Records form trees: a parent key and up to 32
// child keys; the taken-over mark (bit 0 of `flags`) says that another
// process re-opened the file for writing.
//
// The layout is shared by every process of the user (little-endian, fixed
// offsets; see the static_asserts). Records built in memory come from the
// allocator through SpRedirectionPtr; records read from the store are only
// valid while their session lives, and are changed only in write sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SpRecord.h"

inline constexpr int kRedirectionMaxChildren = 32;
inline constexpr uint8_t kRedirectionTakenOver = 0x01;
// Expiry code of a new record (ten base periods).
inline constexpr int64_t kRedirectionExpiryCode = 200;

struct SpRedirection;
struct SpRedirectionFree {
  void operator()(SpRedirection* record) const;
};
using SpRedirectionPtr = std::unique_ptr<SpRedirection, SpRedirectionFree>;

struct SpRedirection {
  SpRecordBase base;
  SpKey128 parentKey;  // all zero: a root record
  int32_t childCount;  // 0..32, changed only by atomic fetch-and-add
  uint32_t padding;
  SpKey128 children[kRedirectionMaxChildren];
  int32_t pid;
  int32_t fd;
  int32_t openFlags;
  uint16_t mode;
  uint8_t flags;  // kRedirectionTakenOver
  char path[1];   // NUL-terminated, path length + 1 bytes

  [[nodiscard]] static uint32_t SizeFor(size_t pathLength) {
    return static_cast<uint32_t>(pathLength + 577);
  }
  void Init(const std::string& path, int pid, int fd, int openFlags, int mode,
            const SpKey128& parent);
  [[nodiscard]] static SpRedirectionPtr New(const std::string& path, int pid, int fd,
                                            int openFlags, int mode, const SpKey128& parent);
  [[nodiscard]] static SpRedirectionPtr NewRoot(const std::string& path, int pid, int fd,
                                                int openFlags, int mode) {
    return New(path, pid, fd, openFlags, mode, SpKey128{});
  }
  [[nodiscard]] SpRedirectionPtr DeriveFrom(const SpKey128& parent, int newPid, int newFd) const;
  [[nodiscard]] static SpKey128 Key(int pid, int fd);

  [[nodiscard]] bool HasChild(const SpKey128& key) const;
  [[nodiscard]] bool HasChild(int childPid, int childFd) const {
    return HasChild(Key(childPid, childFd));
  }
  // Appends key unless 32 children are listed (a key already listed is
  // added again); true when added.
  bool TryAddChild(const SpKey128& key);
  [[nodiscard]] int ChildCount() const { return __atomic_load_n(&childCount, __ATOMIC_ACQUIRE); }

  [[nodiscard]] bool TakenOver() const { return (flags & kRedirectionTakenOver) != 0; }
  void SetTakenOver() { flags |= kRedirectionTakenOver; }
  void ClearTakenOver() { flags &= static_cast<uint8_t>(~kRedirectionTakenOver); }
  [[nodiscard]] bool PathIs(const std::string& other) const { return other == path; }

  // Operations that open their own write session.
  static bool PutRecord(const SpKey128& key, const SpRedirection* record);
  static bool RemoveRecord(const SpKey128& key);
  static bool AddChild(const SpKey128& parent, const SpKey128& child);
};

static_assert(offsetof(SpRedirection, parentKey) == 24);
static_assert(offsetof(SpRedirection, childCount) == 40);
static_assert(offsetof(SpRedirection, children) == 48);
static_assert(offsetof(SpRedirection, pid) == 560);
static_assert(offsetof(SpRedirection, fd) == 564);
static_assert(offsetof(SpRedirection, openFlags) == 568);
static_assert(offsetof(SpRedirection, mode) == 572);
static_assert(offsetof(SpRedirection, flags) == 574);
static_assert(offsetof(SpRedirection, path) == 575);

// A record read through a read session: valid while `session` lives.
struct RedirectionRef {
  SessionInst session;
  const SpRedirection* record = nullptr;
};

// The store the records live in (the metadata store); tests replace it.
// Null: no store, so nothing is found and nothing is written.
[[nodiscard]] SharePersist* RedirectionStore();
void SetRedirectionStoreForTesting(SharePersist* store);

// Typed access (a record of another class or of variant 3 counts as absent).
[[nodiscard]] RedirectionRef GetRedirectionRecord(const SpKey128& key);
[[nodiscard]] const SpRedirection* FindRedirectionInSession(SessionInst& session, int pid, int fd);
[[nodiscard]] SpRedirection* GetRedirectionForWrite(WriteSession& session, const SpKey128& key);
bool PutRedirection(WriteSession& session, const SpKey128& key, const SpRedirection* record);
bool AddChildInSession(WriteSession& session, const SpKey128& parent, const SpKey128& child);
// Erases the record under key (when present) and counts the removal.
void EraseRedirection(WriteSession& session, const SpKey128& key);
// Removes key's record and the dead part of its subtree: each child whose
// process is gone is erased with its own dead descendants; a live child
// stays, but its subtree is still visited. A zero key keeps the record.
void DeleteRecordTree(WriteSession& session, const SpRedirection* record, const SpKey128& key);
