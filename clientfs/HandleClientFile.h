// HandleClientFile: what the interposition context files in its descriptor
// table under a descriptor number. A handle adds what a descriptor has and
// a back-end file lacks: the descriptor, the owning process, whether the
// last operation was a read (feof), the last error (ferror).
// PossFakingHandleClientFile is a handle that may stand on a placeholder
// descriptor and may wrap another file, to which it forwards the file
// operations that are not its own business. Handles are shared by
// std::shared_ptr between the table, stdio wrappers and calls in progress;
// they take no locks of their own beyond ClientFile's.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "clientfs/ClientFile.h"

// Whether a file of these open flags and state bits may serve a new open
// with flags: nothing with O_DIRECTORY or O_TMPFILE bits shares; a file of
// another process shares nothing; a writing open shares only a writing file.
[[nodiscard]] bool HandleShareRule(int openFlags, int stateFlags, int flags);

class HandleClientFile : public NamedClientFile {
 public:
  HandleClientFile();

  virtual void setFd(int fd) = 0;
  [[nodiscard]] virtual int fd() = 0;
  // True when the last operation was a read and the position is at the end.
  [[nodiscard]] virtual bool atEof() = 0;
  // F_SETFL's new status flags: true to accept.
  [[nodiscard]] virtual bool setStatusFlags(int flags) { return true; }

  // Nothing with O_DIRECTORY or O_TMPFILE bits shares; a file of another
  // process shares nothing; a writing open shares only a writing file.
  [[nodiscard]] bool canShareFor(int flags) override;

  // The process that created the handle; a forked child's handles keep the
  // parent's pid.
  [[nodiscard]] pid_t ownerPid() const { return ownerPid_; }

 protected:
  // The C library's message for `error`, or "" for 0; a non-zero error is
  // also put into errno, as ferror's callers expect.
  [[nodiscard]] static std::string ErrorMessage(int error);

  // lastWasRead_ && size() == position.
  [[nodiscard]] bool AtEofAt(int64_t position);

  // Set by reads, cleared by writes and size changes.
  std::atomic<bool> lastWasRead_{false};

 private:
  pid_t ownerPid_;
};

class PossFakingHandleClientFile : public HandleClientFile {
 public:
  // True when the descriptor is a placeholder duplicate rather than a real
  // file; wrappers answer for what they wrap.
  [[nodiscard]] virtual bool isFaking();
  // The wrapped file (not owned by the caller), or null.
  [[nodiscard]] virtual ClientFile* wrapped() { return nullptr; }
  // The handle stops owning its descriptor: something else closes it now.
  virtual void releaseFd() {}

  [[nodiscard]] bool canShareFor(int flags) override;
  [[nodiscard]] int64_t copyFrom(ClientFile* source, int64_t count, int64_t sourceOffset,
                                 int64_t expectedPosition) override;
  [[nodiscard]] bool ftruncate(int64_t length) override;
  void forkPrepare() override;
  void forkChild(std::shared_ptr<void> contextRef) override;
  void forkParent() override;
  void ownedAgain() override;
  void renameBegin(const std::string& path) override;
  void renameEnd(const std::string& path) override;
  void timesSet(int64_t mtimeSeconds, uint32_t mtimeNanoseconds) override;
  [[nodiscard]] int stateFlags() override;
  void setState(int bits) override;

 protected:
  // The wrapped file as a NamedClientFile, or null.
  [[nodiscard]] NamedClientFile* wrappedNamed();
};
