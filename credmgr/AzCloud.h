// The Azure Blob provider client of tavomgr: one storage account, signed
// with the account key of an imported file, or anonymous (public
// containers, or a shared access signature appended to every URL). Buckets
// are containers, named account + "_" + container. Also the pairing of one
// container by shared access signature (AddSas), which writes its pairing
// file without a credential file. One command's thread drives it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud/az/protocol/AzBlobClient.h"
#include "credmgr/Cloud.h"

namespace tavo::credmgr {

class AzCloud final : public Cloud {
 public:
  // Shared Key with the account's key; null with a line on standard error
  // when no client can be made.
  static std::unique_ptr<AzCloud> New(const std::string& account, const std::string& key);
  // No key; signature (beginning with "?", or empty) goes on every URL.
  static std::unique_ptr<AzCloud> NewAnonymous(const std::string& account, const std::string& signature);

  std::string Provider() const override { return "az"; }
  void SetCredPath(const std::string& relativePath) override { credPath_ = relativePath; }
  Error ImportCredFile(const std::string& home, const std::string& path, Spinner& spinner) override;
  // Every container of the account, in listing order; none is checked.
  std::vector<BucketInfo> AvailableBuckets(Spinner& spinner, int workers, Error* error) override;
  ImportedPairings ImportBuckets(const std::string& home, const std::vector<BucketInfo>& buckets,
                                 Spinner& spinner) override;
  Error FinalizeImport(const std::string&) override { return {}; }
  std::optional<BucketInfo> AvailableBucket(const std::string& name, Spinner& spinner) override;
  // The marks as container metadata; the whole metadata is written back.
  Error SetPosixMode(const std::string& name, bool enable, bool unset, bool metadata, bool permissive) override;

  // Whether the container's blobs can be listed; a failure's text carries
  // "ServiceCode=<code>" for a service answer.
  Error CheckContainer(const std::string& container);
  // The container's last modification in decimal seconds; empty on failure.
  std::string CreationTime(const std::string& container);

 private:
  AzCloud(std::string account, std::unique_ptr<az::AzBlobClient> client)
      : account_(std::move(account)), client_(std::move(client)) {}
  static std::unique_ptr<AzCloud> Make(const std::string& account, const std::string& key,
                                       const std::string& signature);
  az::CallOptions Options() const;

  std::string account_;
  std::unique_ptr<az::AzBlobClient> client_;
  std::string credPath_;
};

// Tests: containers per listing page (0: the service's).
void SetAzContainerPageSizeForTesting(int containers);

// Splits "account_container" at its last "_"; false without one.
bool SplitAzName(const std::string& name, std::string* account, std::string* container);

// Pairs the container name ("account_container") with the shared access
// signature (beginning with "?") after checking that it lists the
// container; uri is the user's form, for the questions. The pairing file
// is private: the signature is a secret.
Error AddSas(const std::string& home, const std::string& name, const std::string& signature, const std::string& uri);

}  // namespace tavo::credmgr
