// The cloud client and client manager of the test back ends, so that
// clients are built, cached and looked up the same way as for a real cloud
// without one. A TestCloudClient answers from a local back end: its
// directory status lists the local folder that a location names; it needs
// no credentials and is always usable. Locations are written
// "<scheme>://?/" followed by the local path without its leading "/"
// (ParseTestCloudUri). Neither class owns the back ends it points to.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "clientfs/ClientFS.h"
#include "clientfs/RemoteClientFS.h"
#include "cloud/client/CloudClient.h"
#include "cloud/client/CloudClientManager.h"

// bucket "?" with the prefix and name of the local path; bucket "?" alone
// for "<scheme>://?"; the scheme-root key for anything else. account and
// scheme stay empty.
[[nodiscard]] CLOUDURI ParseTestCloudUri(std::string_view text);

class TestCloudClient : public CloudClient {
 public:
  // fs: the test file system that made the client; local: its local back end.
  TestCloudClient(RemoteClientFS* fs, ClientFS* local) : fs_(fs), local_(local) {}

  // kDirStatusUnknown when the local folder cannot be listed, else
  // kDirStatusEntries when it holds anything besides "." and "..", else
  // kDirStatusEmpty.
  [[nodiscard]] int32_t RequestDirectoryStatus(const CLOUDURI& location, int start,
                                               int maxKeys) override;
  // The one bucket "?".
  void ListBuckets(CloudList::RecordList& records) override;
  [[nodiscard]] int BucketComponentCount(const char* path) override;
  [[nodiscard]] bool VerifyClient() override { return true; }
  [[nodiscard]] std::string BucketStorePath() override { return {}; }
  void LoadCredentialsFile(const std::string&) override {}

  [[nodiscard]] virtual bool DirectoryExists(const CLOUDURI& location);
  [[nodiscard]] virtual bool DirectoryIsEmpty(const CLOUDURI& location);

  // The local back end the client answers from (may be null).
  [[nodiscard]] ClientFS* LocalBackEnd() const { return local_; }
  // The scheme of the file system that made it; "testCacheLocal" without one.
  [[nodiscard]] std::string_view SchemeName() const { return fs_ ? fs_->SchemeName() : "testCacheLocal"; }

 private:
  RemoteClientFS* fs_;
  ClientFS* local_;
};

class TestCloudClientManager : public CloudClientManager {
 public:
  // The back ends the clients it builds answer from; either may be null
  // for a manager that only parses locations.
  explicit TestCloudClientManager(RemoteClientFS* fs = nullptr, ClientFS* local = nullptr)
      : fs_(fs), local_(local) {}

  [[nodiscard]] std::string_view SchemeName() const override { return "testCacheLocal"; }
  [[nodiscard]] CLOUDURI ParseUri(std::string_view text) override { return ParseTestCloudUri(text); }
  [[nodiscard]] bool IsAlternateUri(std::string_view) const override { return false; }
  [[nodiscard]] std::shared_ptr<CloudClient> MakeClient(const CLOUDURI& location,
                                                        bool alternate) override;

 private:
  RemoteClientFS* fs_;
  ClientFS* local_;
};
