// Stand-ins for GSClientFS and AZClientFS until those land: the
// routing-visible behaviour (scheme, helper name, bucket components, URI
// parsing, device number) is real; file operations answer ENOSYS.
#include <errno.h>

#include <string>

#include "clientfs/CloudBackEnds.h"

namespace {

enum class Cloud { kGS, kAZ };

class UnbuiltCloudClientFS final : public RemoteClientFS {
 public:
  explicit UnbuiltCloudClientFS(Cloud cloud) : cloud_(cloud) {}

  std::string_view SchemeName() const override {
    return cloud_ == Cloud::kGS ? "gs" : "az";
  }
  std::string_view HelperName() const override {
    return cloud_ == Cloud::kGS ? "gshelper" : "azhelper";
  }
  int BucketComponentCount(const char*) override { return cloud_ == Cloud::kAZ ? 2 : 1; }
  CLOUDURI ParseUri(const char* path) override {
    std::string text = ToUriString(path);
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
    if (flag) *flag = false;
    if (st) *st = {};
    return Fail(-1);
  }
  bool setAttr(const char*, const NFSSetAttrib&) override { return Fail(false); }
  std::string readlink(const char*, bool* hardLink) override {
    if (hardLink) *hardLink = false;
    errno = EOPNOTSUPP;
    return {};
  }
  bool link(const char*, const char*) override { return Fail(false); }
  bool symlink(const char*, const char*) override { return Fail(false); }
  int statfs(struct statfs*, const char*) override { return Fail(-1); }

 private:
  template <typename T>
  static T Fail(T value) {
    errno = ENOSYS;
    return value;
  }

  Cloud cloud_;
};

}  // namespace

std::unique_ptr<RemoteClientFS> MakeGSClientFS() {
  return std::make_unique<UnbuiltCloudClientFS>(Cloud::kGS);
}
std::unique_ptr<RemoteClientFS> MakeAZClientFS() {
  return std::make_unique<UnbuiltCloudClientFS>(Cloud::kAZ);
}
