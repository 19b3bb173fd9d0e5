// TwineClientFile: the open file behind a program's descriptor on an
// ordinary path of a Twine folder. A local file is served by a descriptor
// of its own; a migrated one by a handle over its object (standing on a
// placeholder descriptor). The open is registered with the file's
// synchroniser and the manager; before each data operation the file looks
// whether it came back to the local disk meanwhile and then moves to a
// local descriptor under the same number at the same offset, for good.
// flock and record locks always go to the local file (bringing a
// migrated one back first). One descriptor's calls at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "clientfs/HandleClientFile.h"

class ClientFS;
class FakeHandleClientFile;

namespace twine {

class TTFSSynchronizerManager;

class TwineClientFile : public HandleClientFile {
 public:
  TwineClientFile(std::string path, int flags, mode_t mode, TTFSSynchronizerManager* manager, ClientFS* cloud);
  ~TwineClientFile() override;

  // Registers and opens; false (errno of the failing step) leaves nothing
  // opened or registered.
  [[nodiscard]] bool Open();

  [[nodiscard]] ssize_t read(void* buffer, size_t count) override;
  [[nodiscard]] ssize_t write(const void* buffer, size_t count) override;
  [[nodiscard]] int64_t lseek(int64_t offset, int whence) override;
  int close() override;
  int flush() override;
  [[nodiscard]] int sync() override { return flush(); }
  [[nodiscard]] int deferRead(int64_t, int64_t) override { return 0; }
  [[nodiscard]] ssize_t completeDeferredRead(int, void*) override { return 0; }
  [[nodiscard]] int deferredReadState() override { return 0; }
  [[nodiscard]] int openFlags() override { return flags_; }
  [[nodiscard]] int64_t size() override;
  [[nodiscard]] ssize_t pread(void* buffer, size_t count, int64_t offset) override;
  [[nodiscard]] ssize_t pwrite(const void* buffer, size_t count, int64_t offset) override;
  [[nodiscard]] bool ftruncate(int64_t length) override;
  [[nodiscard]] int flock(int operation) override;
  [[nodiscard]] int recordLock(int command, struct flock lock) override;
  [[nodiscard]] int posix_fallocate(int64_t offset, int64_t length) override;
  [[nodiscard]] std::string name() override { return path_; }
  [[nodiscard]] std::string errorText() override;
  void setFd(int fd) override;
  [[nodiscard]] int fd() override;
  [[nodiscard]] bool atEof() override;
  // F_SETFL: the object's handle takes it; a local descriptor's flags are the kernel's.
  [[nodiscard]] bool setStatusFlags(int flags) override;

  [[nodiscard]] bool servedByObject() const { return cloudHandle_ != nullptr; }

 private:
  void ReopenIfMigratedBack();
  [[nodiscard]] int64_t PreOpen(std::string* target);

  std::unique_ptr<FakeHandleClientFile> cloudHandle_;
  int localFd_ = -1;
  std::string path_;
  int flags_;
  mode_t mode_;
  TTFSSynchronizerManager* manager_;
  ClientFS* cloud_;
};

}  // namespace twine
