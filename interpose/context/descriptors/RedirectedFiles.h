// RedirectedFiles: the registry of descriptors that a parent exported
// across exec, as the interposition context uses it to adopt them, and of
// the exports this process makes before its own exec. The registry itself
// belongs to the exec and fork layer, which installs its implementation
// with SetRedirectedFilesFactory; until then the stand-in NoRedirectedFiles
// knows no exported descriptor, so nothing is adopted or exported.
// Implementations are thread-safe, except the fork-frame calls, which run
// at fork time (see PushForkFrame).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class AlternateFS;

// What a lookup found; fd -1 (everything else zero, path empty): nothing.
struct RedirectedFileInfo {
  int fd = -1;        // the descriptor asked about
  int recordFd = -1;  // the descriptor the record was found under
  int pid = 0;        // the process the record was found under
  int flags = 0;      // open flags to re-open with
  int mode = 0;
  std::string path;
};

class RedirectedFiles {
 public:
  virtual ~RedirectedFiles() = default;
  // Descriptor marks: checked (the placeholder test ran) and redirected
  // (an inherited placeholder or a duplicate of one). -1 is ignored.
  // MarkFd is true only when this call set the checked mark.
  [[nodiscard]] virtual bool MarkFd(int fd) = 0;
  virtual void MarkFdQuiet(int fd) = 0;
  virtual void MarkFdRedirected(int fd) = 0;
  virtual void UnmarkFdRedirected(int fd) = 0;
  // Both at once for a number the C library just handed the program:
  // checked, and not redirected.
  void MarkFdPlain(int fd) {
    MarkFdQuiet(fd);
    UnmarkFdRedirected(fd);
  }
  [[nodiscard]] virtual bool IsFdRedirected(int fd) = 0;
  // Redirected, or, at fd's first check only, an inherited placeholder,
  // which is then marked redirected. The process's registry marks a
  // placeholder redirected before checked, so that a check on another
  // thread never takes it for a plain descriptor.
  [[nodiscard]] virtual bool CheckFdRedirected(int fd);
  // True only when fd is known to be checked already and not redirected,
  // so an adoption of fd has nothing to do; false means "run the full
  // check". Only reads the marks: the test on every descriptor call.
  [[nodiscard]] virtual bool CheckedAndPlain(int fd) = 0;
  // CheckedAndPlain without a call for the numbers whose marks the
  // implementation keeps in lock-free words it published (PublishMarks);
  // the virtual answer for every other number.
  [[nodiscard]] bool QuickCheckedAndPlain(int fd) {
    const unsigned index = static_cast<unsigned>(fd) - static_cast<unsigned>(marksFirst_);
    if (index >= marksCount_) return CheckedAndPlain(fd);
    const uint64_t bit = uint64_t{1} << (fd & 63);
    return (checkedWords_[fd >> 6].load(std::memory_order_acquire) & bit) != 0 &&
           (redirectedWords_[fd >> 6].load(std::memory_order_acquire) & bit) == 0;
  }
  // Records newFd as a duplicate of fd.
  virtual void LinkFd(int fd, int newFd) = 0;
  // The start of fd's duplicate chain (fd itself without a link).
  [[nodiscard]] virtual int ResolveLinkedFd(int fd) = 0;
  // The record to adopt fd with: none when the context already holds a
  // handle on fd, or fd is no inherited placeholder.
  [[nodiscard]] virtual RedirectedFileInfo FindRecordForAdopt(int fd, AlternateFS& context) = 0;
  // The same without marking fd checked; context may be null.
  [[nodiscard]] virtual RedirectedFileInfo FindRecordForFd(int fd, AlternateFS* context) = 0;
  virtual void AddAdoptedFd(int fd) = 0;
  // This process re-opened the exported file for writing: its records and
  // the live ancestors with the same path are marked taken over.
  virtual void RedirectedFileHasNewOwner(int fd, const std::string& path) = 0;
  // Writes a record for every open cloud descriptor that survives exec;
  // the descriptors of real files are moved onto placeholders. Returns the
  // (saved descriptor, replaced descriptor) pairs of those moves.
  [[nodiscard]] virtual std::vector<std::pair<int, int>> ExportAllHandlesOnExec(
      AlternateFS& context) = 0;
  // Fork frames: push records the forking process on the owner stack (and
  // with withState saves the descriptor state, for vfork); pop restores the
  // last saved state and returns the descriptors adopted since its push.
  // No lock: called while the process's other descriptor users are held.
  virtual void PushForkFrame(bool withState) = 0;
  [[nodiscard]] virtual std::set<int> PopForkFrame() = 0;
  // Before a vfork: whatever the child's exec will need to export this
  // process's cloud descriptors (holdsCloudFiles) or the placeholders it
  // inherited is made ready here, since the child may not make it.
  virtual void PrepareForVfork(bool holdsCloudFiles) = 0;

 protected:
  // Descriptors first .. end - 1 are checked and plain when their bit
  // (bit fd % 64 of word fd / 64) is set in checked and clear in
  // redirected, exactly as CheckedAndPlain answers. The words must live as
  // long as the object.
  void PublishMarks(const std::atomic<uint64_t>* checked, const std::atomic<uint64_t>* redirected,
                    int first, int end) {
    checkedWords_ = checked;
    redirectedWords_ = redirected;
    marksFirst_ = first;
    marksCount_ = static_cast<unsigned>(end - first);
  }

 private:
  const std::atomic<uint64_t>* checkedWords_ = nullptr;
  const std::atomic<uint64_t>* redirectedWords_ = nullptr;
  int marksFirst_ = 0;
  unsigned marksCount_ = 0;
};

class NoRedirectedFiles : public RedirectedFiles {
 public:
  bool MarkFd(int) override { return false; }
  void MarkFdQuiet(int) override {}
  void MarkFdRedirected(int) override {}
  void UnmarkFdRedirected(int) override {}
  bool IsFdRedirected(int) override { return false; }
  // Never known plain: a derived fake's FindRecordForAdopt still runs.
  bool CheckedAndPlain(int) override { return false; }
  void LinkFd(int, int) override {}
  int ResolveLinkedFd(int fd) override { return fd; }
  RedirectedFileInfo FindRecordForAdopt(int, AlternateFS&) override { return {}; }
  RedirectedFileInfo FindRecordForFd(int, AlternateFS*) override { return {}; }
  void AddAdoptedFd(int) override {}
  void RedirectedFileHasNewOwner(int, const std::string&) override {}
  std::vector<std::pair<int, int>> ExportAllHandlesOnExec(AlternateFS&) override { return {}; }
  void PushForkFrame(bool) override {}
  std::set<int> PopForkFrame() override { return {}; }
  void PrepareForVfork(bool) override {}
};

// The factory the context uses when it is built; null restores the
// stand-in. Install before the context is built.
void SetRedirectedFilesFactory(std::unique_ptr<RedirectedFiles> (*factory)());
[[nodiscard]] std::unique_ptr<RedirectedFiles> MakeRedirectedFiles();
