/*
 * Answers path questions for one cloud from the stored enum value and turns file operations away
 * without doing any work. Routing and URI parsing still give real answers, so a path reaches this
 * object and fails only at the operation itself. Operations that fail with the configured errno go
 * through Fail, which sets it and hands back the failure value of the method's return type.
 */
#include "clientfs/UnbuiltCloudClientFS.h"

#include <errno.h>

#include <string>

namespace {

class UnbuiltCloudClientFS final : public RemoteClientFS {
 public:
  UnbuiltCloudClientFS(Cloud cloud, int error) : cloud_(cloud), error_(error) {}

  std::string_view SchemeName() const override {
    return cloud_ == Cloud::kS3 ? "s3" : cloud_ == Cloud::kGS ? "gs" : "az";
  }
  std::string_view HelperName() const override {
    return cloud_ == Cloud::kS3 ? "s3helper" : cloud_ == Cloud::kGS ? "gshelper" : "azhelper";
  }
  int BucketComponentCount(const char*) override { return cloud_ == Cloud::kAZ ? 2 : 1; }
  CLOUDURI ParseUri(const char* path) override {
    std::string text = ToUriString(path);
    if (cloud_ == Cloud::kS3) return ParseS3Uri(text);
    if (cloud_ == Cloud::kAZ) return ParseAzureUri(text);
    return ParseGenericUri(text, "gs");
  }

  std::unique_ptr<ClientFile> remoteOpen(const char*, int, mode_t, int) override {
    return Fail<std::unique_ptr<ClientFile>>(nullptr);
  }
  int remoteRm(const char*, int) override { return Fail(-1); }
  int mkdir(const char*, mode_t) override { return Fail(-1); }
  int rmdir(const char*) override { return Fail(-1); }
  int rename(const char*, const char*, bool) override { return Fail(-1); }
  int readDir(const char*, DirEntryList*, uint8_t) override { return Fail(-1); }
  std::unique_ptr<ClientFile> creat(const char*, int, mode_t) override {
    return Fail<std::unique_ptr<ClientFile>>(nullptr);
  }
  int stat(const char*, struct stat* st, bool, bool* flag) override {
    // The outputs are cleared before the failure, so a caller that looks at them despite the -1
    // finds zeros and false, not leftovers.
    if (flag) *flag = false;
    if (st) *st = {};
    return Fail(-1);
  }
  bool setAttr(const char*, const NFSSetAttrib&) override { return Fail(false); }
  std::string readlink(const char*, bool* hardLink) override {
    if (hardLink) *hardLink = false;
    // Set directly and not through Fail, because this errno must stay the same whether error_ is
    // ENOSYS or EIO.
    errno = EOPNOTSUPP;
    return {};
  }
  bool link(const char*, const char*) override { return Fail(false); }
  bool symlink(const char*, const char*) override { return Fail(false); }
  int statfs(struct statfs*, const char*) override { return Fail(-1); }

 private:
  template <typename T>
  T Fail(T value) const {
    // errno belongs to the calling thread and error_ is written only by the constructor, so
    // concurrent calls do not disturb each other.
    errno = error_;
    return value;
  }

  Cloud cloud_;
  int error_;
};

}  // namespace

std::unique_ptr<RemoteClientFS> MakeUnbuiltCloudClientFS(Cloud cloud, int error) {
  return std::make_unique<UnbuiltCloudClientFS>(cloud, error);
}
