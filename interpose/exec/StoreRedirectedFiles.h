// StoreRedirectedFiles: the registry of descriptors carried across exec
// and fork, with its records in the shared store (SpRedirection). One
// instance lives in the process's context (installed through
// SetRedirectedFilesFactory by InstallStoreRedirectedFiles).
//
// Marks for descriptors 0..4095 live in lock-free bitmaps (one atomic
// load answers "redirected?"); other numbers, the duplicate links and the
// adopted set are guarded by mutex_, a leaf lock. The owner-pid stack and
// the fork frames change only at fork time (see PushForkFrame).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/SharePersist/SharePersist.h"
#include "interpose/context/ContextHooks.h"
#include "interpose/context/descriptors/RedirectedFiles.h"

// The descriptor state that a vfork frame saves whole.
struct RedirectedFdState {
  static constexpr int kBitmapFds = 4096;
  static constexpr int kWords = kBitmapFds / 64;
  std::atomic<uint64_t> checked[kWords] = {};
  std::atomic<uint64_t> redirected[kWords] = {};
  std::set<int> checkedOverflow;
  std::set<int> redirectedOverflow;
  std::map<int, int> links;  // duplicate -> the descriptor it was made from
  std::set<int> adopted;

  RedirectedFdState() = default;
  RedirectedFdState(const RedirectedFdState& other) { CopyFrom(other); }
  RedirectedFdState& operator=(const RedirectedFdState& other) {
    CopyFrom(other);
    return *this;
  }
  void CopyFrom(const RedirectedFdState& other);
};

class StoreRedirectedFiles : public RedirectedFiles {
 public:
  StoreRedirectedFiles();

  bool MarkFd(int fd) override;
  void MarkFdQuiet(int fd) override;
  void MarkFdRedirected(int fd) override;
  void UnmarkFdRedirected(int fd) override;
  bool IsFdRedirected(int fd) override;
  bool CheckedAndPlain(int fd) override;
  void LinkFd(int fd, int newFd) override;
  int ResolveLinkedFd(int fd) override;
  RedirectedFileInfo FindRecordForAdopt(int fd, AlternateFS& context) override;
  RedirectedFileInfo FindRecordForFd(int fd, AlternateFS* context) override;
  void AddAdoptedFd(int fd) override;
  void RedirectedFileHasNewOwner(int fd, const std::string& path) override;
  std::vector<std::pair<int, int>> ExportAllHandlesOnExec(AlternateFS& context) override;
  void PushForkFrame(bool withState) override;
  std::set<int> PopForkFrame() override;
  void PrepareForVfork(bool holdsCloudFiles) override;

  bool CheckFdRedirected(int fd) override;
  // Redirected, or an unchecked placeholder (marked redirected, not checked).
  [[nodiscard]] bool PeekFdRedirected(int fd);
  // The record of a redirected descriptor: of the start of its duplicate
  // chain when it has one, else its own; under each owner pid in turn, and
  // under the parent's number for a copy the spawn's file actions made
  // (SpawnDescriptorMap).
  [[nodiscard]] RedirectedFileInfo FindRedirectRecord(int fd);
  [[nodiscard]] const std::vector<int>& OwnerPids() const { return ownerPids_; }

 private:
  // Sets a mark; true when this call set it.
  bool SetMark(std::atomic<uint64_t>* bits, std::set<int>& overflow, int fd);
  void ClearMark(std::atomic<uint64_t>* bits, std::set<int>& overflow, int fd);
  bool HasMark(const std::atomic<uint64_t>* bits, const std::set<int>& overflow, int fd);
  // Whether fd was checked before this call (or is never checked: -1,
  // AT_FDCWD); *redirected is then the answer for it.
  bool CheckedBefore(int fd, bool* redirected);
  void ExportKnownHandle(int fd, AlternateFS& context, std::map<int, int>& saved,
                         WriteSession& session);
  // A placeholder this process inherited and never used (the caller has
  // checked that it is one).
  void ExportInherited(int fd);

  std::mutex mutex_;
  RedirectedFdState state_;
  // The number a record of pid names fd under: the parent's own number
  // for a descriptor the spawn's file actions copied from it.
  [[nodiscard]] int NumberUnder(int pid, int fd) const;

  std::vector<int> ownerPids_;
  std::vector<RedirectedFdState> frames_;
  pid_t spawnParent_ = 0;
  std::map<int, int> spawnCopies_;  // set at start, read only after
};

// Tests: hook runs inside CheckFdRedirected and PeekFdRedirected after the
// first read of fd's redirected mark and before the read of its checked
// mark, so another thread's check can be run in that window. Null clears.
void SetCheckWindowHookForTesting(void (*hook)(int fd));

// The placeholder test: an O_PATH descriptor on "/dev/null".
[[nodiscard]] bool IsDevNullPlaceholderFd(int fd);
// Whether this process still owns the exported file behind fd: taken over
// only when its own root record for the same path was taken over and a
// process of the record's tree is still alive. When all of them have
// ended, the record is ours again (its mark and its dead tree go) and the
// answer says so once.
[[nodiscard]] ExportedFileOwner CheckHandleOwnerRecord(int fd, const std::string& path);
// Makes the context build StoreRedirectedFiles and answer ownership from
// the records. Call before the context is built.
void InstallStoreRedirectedFiles();
