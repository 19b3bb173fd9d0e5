// The Google Cloud Storage provider client of tavomgr: the projects a
// service-account key reaches (its own, then those Cloud Resource Manager
// lists), the permission test that decides whether a bucket can be paired,
// the choice of who pays for a requester-pays bucket, and the POSIX marks
// as bucket labels. Anonymous for public buckets. One command's thread
// drives it; AvailableBuckets' workers share it and take turns at the
// billing prompt.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/gs/protocol/GsProtocolClient.h"
#include "credmgr/Cloud.h"

namespace tavo::credmgr {

// The "project_id" of a key file; empty when it cannot be read or parsed.
std::string GetPID(const std::string& keyFile);

class GsCloud final : public Cloud {
 public:
  // Null for an empty project or a key file the storage client cannot use.
  static std::unique_ptr<GsCloud> New(const std::string& project, const std::string& keyFile);
  static std::unique_ptr<GsCloud> NewAnonymous();

  // Appends the projects the key can list (its own excepted) to the list
  // of projects whose buckets are looked at.
  Error DetectProjects();
  const std::vector<std::string>& Projects() const { return pids_; }

  std::string Provider() const override { return "gs"; }
  void SetCredPath(const std::string& relativePath) override { credPath_ = relativePath; }
  Error ImportCredFile(const std::string& home, const std::string& path, Spinner& spinner) override;
  // Never fails: refused projects and buckets are printed and passed over.
  std::vector<BucketInfo> AvailableBuckets(Spinner& spinner, int workers, Error* error) override;
  ImportedPairings ImportBuckets(const std::string& home, const std::vector<BucketInfo>& buckets,
                                 Spinner& spinner) override;
  Error FinalizeImport(const std::string&) override { return {}; }
  std::optional<BucketInfo> AvailableBucket(const std::string& bucket, Spinner& spinner) override;
  Error SetPosixMode(const std::string& bucket, bool enable, bool unset, bool metadata, bool permissive) override;

  // The bucket's report when the key holds both object permissions (with
  // its billing project for a requester-pays bucket); neither report nor
  // failure when a requester-pays bucket got no billing project.
  Result<std::optional<BucketInfo>> MinPermissions(const std::string& bucket, Spinner& spinner);

 private:
  GsCloud(std::string project, std::string key, std::shared_ptr<gs::GsProtocolClient> client)
      : pid_(std::move(project)), key_(std::move(key)), client_(std::move(client)) {
    if (!pid_.empty()) pids_.push_back(pid_);
  }
  struct Billing {
    std::string project;
    std::vector<std::string> granted;
    Error error;
  };
  Billing AddBillingProject(const std::string& bucket, Spinner& spinner);
  Result<std::vector<std::string>> TestPermissions(const std::string& bucket, const std::string& billing);
  std::string CreationTime(const std::string& bucket, const std::string& billing);

  std::string pid_;
  std::vector<std::string> pids_;
  std::string key_;  // the key file; "public" for an anonymous client
  std::shared_ptr<gs::GsProtocolClient> client_;
  std::string credPath_;
};

}  // namespace tavo::credmgr
