#include "clientfs/RemoteCopyFileSystem.h"

#include <sys/stat.h>

namespace {

class ClientFileStream final : public CopyStream {
 public:
  explicit ClientFileStream(std::unique_ptr<ClientFile> file) : file_(std::move(file)) {}
  int64_t Read(void* buffer, size_t count) override { return file_->read(buffer, count); }
  int64_t Write(const void* buffer, size_t count) override { return file_->write(buffer, count); }
  int Close() override { return file_->close(); }
  void AbandonUpload() override { (void)file_->cancelUpload(); }  // always 0

 private:
  std::unique_ptr<ClientFile> file_;
};

}  // namespace

std::string RemoteCopyFileSystem::ObjectPath(const CLOUDURI& uri) {
  std::string path = uri.bucket;
  if (uri.prefix.empty() || uri.prefix[0] != '/') path += '/';
  return path + uri.prefix + uri.name;
}

std::unique_ptr<CopyStream> RemoteCopyFileSystem::OpenForCopy(const std::string& path, int flags,
                                                              int openOptions) {
  std::unique_ptr<ClientFile> file = fileSystem_->remoteOpen(path.c_str(), flags, 0, openOptions != 0);
  if (!file) return nullptr;
  return std::make_unique<ClientFileStream>(std::move(file));
}

bool RemoteCopyFileSystem::Exists(const std::string& path) {
  struct stat st;
  return fileSystem_->stat(path.c_str(), &st, false, nullptr) == 0;
}

int RemoteCopyFileSystem::MakeDirectory(const std::string& path, mode_t mode) {
  return fileSystem_->mkdir(path.c_str(), mode);
}
