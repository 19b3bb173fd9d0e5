// The sync-info object through the S3 client manager.
#include <errno.h>
#include <unistd.h>

#include "cloud/client/GetClient.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "notify/SyncInfo.h"

namespace {

// Looks up the client anew on each call and keeps no state but the manager pointer, which it does
// not own: a manager passed in must outlive the store.
class S3SyncInfoStore final : public SyncInfoStore {
 public:
  explicit S3SyncInfoStore(S3ClientManager* manager) : manager_(manager) {}
  bool Available(const std::string& objectUri) override { return Client(objectUri) != nullptr; }

  ReadResult Read(const std::string& objectUri) override {
    auto client = Client(objectUri);
    // Reporting ENOENT here would make SyncInfoCache::GetSyncInfo create the object although
    // nothing had looked for it.
    if (!client) return {EACCES, {}};
    FileContentResult r = S3ClientFileOps::GetFileContent(client, Parse(objectUri), 0);
    // A failure that left errno at 0 becomes EIO, because 0 in the result means that the read
    // succeeded.
    if (r.status != 0) return {errno ? errno : EIO, {}};
    return {0, std::move(r.content)};
  }

  int Create(const std::string& objectUri, const std::string& content, bool ifAbsent) override {
    auto client = Client(objectUri);
    if (!client) return EACCES;
    if (S3ClientFileOps::CreateFile(client, Parse(objectUri), content, false, ifAbsent) == 0) return 0;
    return errno ? errno : EIO;
  }

  bool WriteCondition(const std::string& objectUri) override {
    auto client = Client(objectUri);
    return client && client->credentials.write_condition;
  }

  void PauseBeforeReread() override { usleep(200 * 1000); }

 private:
  // The null case is settled on each call, so building the store does not yet touch the process's
  // manager.
  S3ClientManager& Manager() { return manager_ ? *manager_ : S3ClientManager::Inst(); }
  CLOUDURI Parse(const std::string& uri) { return Manager().ParseUri(uri); }
  std::shared_ptr<S3Client> Client(const std::string& uri) { return GetClient<S3Client>(Manager(), uri, false); }

  S3ClientManager* manager_;
};

}  // namespace

std::unique_ptr<SyncInfoStore> MakeS3SyncInfoStore(S3ClientManager* manager) {
  return std::make_unique<S3SyncInfoStore>(manager);
}
