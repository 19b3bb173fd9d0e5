// A fresh GCS bucket or Azure container for programs a test runs under
// preload, on the test program's GCS server or azurite (register
// GcsTestEnvironment and AzuriteEnvironment): the assignments that reach it
// from a command line, its paths, and the server's own view of its
// objects. On GCS the bucket is paired in a credential store of its own,
// as tavomgr import pairs it, so the root lists it; on Azure the account's
// key comes from the environment and the requests pass the fault proxy.
// PreloadCloudBucketTest is the base fixture of tests that run on both.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "cloud/az/protocol/AzBlobClient.h"
#include "cloud/gs/protocol/GsProtocolClient.h"
#include "cloud/gs/protocol/GsTypes.h"
#include "tests/support/AzuriteServer.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/GcsServer.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {

class PreloadCloudBucket {
 public:
  // Makes the bucket on "gs" or "az"; with posix its labels (its
  // container's metadata) ask for POSIX attributes. Skips the test when the
  // server is not running; the caller's SetUp checks IsSkipped() and
  // HasFatalFailure().
  void Make(const std::string& cloud, bool posix = false) {
    if (cloud == "gs") {
      GcsServer* server = GcsTestEnvironment::Server();
      if (!server) GTEST_SKIP() << "GCS server: " << GcsTestEnvironment::Why();
      server->Reset();
      bucket_ = UniqueStoreName("pre");
      ASSERT_TRUE(server->CreateBucket(bucket_, posix ? R"({"tavoposix": "true"})" : "{}"));
      auto credentials = gs::ServiceAccountCredentials::FromFile(server->keyFile());
      ASSERT_TRUE(credentials.ok());
      gs_ = std::make_shared<gs::GsProtocolClient>(server->ClientConfig(credentials.value()));
      root_ = "gs://" + bucket_;
      tavoRoot_ = "/tavo/gs/" + bucket_;
      environment_ = std::string(gs::kStorageEndpointEnv) + "='" + server->endpoint() + "'";
      PairingFields fields;
      fields.credpath = store_.ImportCredentialFile("gs", bucket_, ReadFileText(server->keyFile()));
      fields.timestamp = "1700000000";
      store_.PairBucket("gs", bucket_, fields);
    } else {
      AzuriteServer* server = AzuriteEnvironment::Server();
      if (!server) GTEST_SKIP() << "azurite: " << AzuriteEnvironment::Why();
      bucket_ = UniqueStoreName("pre");
      az_ = std::make_shared<az::AzBlobClient>(server->ClientConfig());
      az::Metadata marks;
      if (posix) marks["tavoposix"] = "true";
      ASSERT_TRUE(az_->CreateContainer(bucket_, marks).ok());
      root_ = std::string("az://") + kAzuriteAccount + "/" + bucket_;
      tavoRoot_ = std::string("/tavo/az/") + kAzuriteAccount + "/" + bucket_;
      environment_ = std::string(az::kEndpointOverrideEnv) + "='" + AzuriteEnvironment::Proxy()->endpoint() +
                     "' AZURE_STORAGE_ACCOUNT=" + kAzuriteAccount + " AZURE_STORAGE_ACCESS_KEY='" + kAzuriteKey + "'";
    }
    environment_ += " TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + cacheHome_.path() + "'";
  }

  // "gs://BUCKET" or "az://ACCOUNT/CONTAINER", and the same under /tavo.
  const std::string& Root() const { return root_; }
  const std::string& TavoRoot() const { return tavoRoot_; }
  // Assignments to put before a command under preload.
  const std::string& Environment() const { return environment_; }
  // The variable of Environment() that holds the server's origin
  // ("http://127.0.0.1:PORT"); assigned again after it, it wins.
  const char* OriginVariable() const { return gs_ ? gs::kStorageEndpointEnv : az::kEndpointOverrideEnv; }
  // The folder programs may keep caches in, for options such as cachehome.
  const std::string& CacheHome() const { return cacheHome_.path(); }

  // Every object's name, as one listing of the server shows them.
  std::set<std::string> Keys() const {
    std::set<std::string> keys;
    if (gs_) {
      gs::ListObjectsRequest request;
      request.bucket = bucket_;
      auto page = gs_->ListObjects(request);
      EXPECT_TRUE(page.ok());
      if (page.ok())
        for (const auto& item : page.value().items) keys.insert(item.name);
    } else {
      az::ListBlobsRequest request;
      request.container = bucket_;
      auto page = az_->ListBlobs(request);
      EXPECT_TRUE(page.ok());
      if (page.ok())
        for (const auto& blob : page.value().blobs) keys.insert(blob.name);
    }
    return keys;
  }

  // Writes an object behind the programs' backs.
  void Put(const std::string& key, const std::string& data) const {
    if (gs_) {
      gs::InsertObjectRequest insert;
      insert.bucket = bucket_;
      insert.name = key;
      insert.body = std::make_shared<http::StringBody>(data);
      ASSERT_TRUE(gs_->InsertObject(insert).ok()) << key;
    } else {
      az::PutBlobRequest put;
      put.container = bucket_;
      put.blob = key;
      put.body = std::make_shared<http::StringBody>(data);
      ASSERT_TRUE(az_->PutBlob(put).ok()) << key;
    }
  }

  // The object's bytes on the server; "<absent>" when it has none.
  std::string Get(const std::string& key) const {
    if (gs_) {
      gs::ReadObjectRequest read;
      read.bucket = bucket_;
      read.name = key;
      auto object = gs_->ReadObject(read);
      return object.ok() ? object.value().body : std::string("<absent>");
    }
    az::GetBlobRequest get;
    get.container = bucket_;
    get.blob = key;
    auto blob = az_->GetBlob(get);
    return blob.ok() ? blob.value().body : std::string("<absent>");
  }

  // Gives the bucket POSIX attributes (the "tavoposix" label or container
  // metadata); before the first program uses it.
  void MakePosix() const {
    if (gs_) {
      ASSERT_TRUE(gs_->PatchBucketLabels(bucket_, {{"tavoposix", "true"}}).ok());
    } else {
      ASSERT_TRUE(az_->SetContainerMetadata(bucket_, {{"tavoposix", "true"}}).ok());
    }
  }

  // How many reads of an object's bytes the server has answered: on GCS
  // its own count, on Azure the GETs of a blob without a query that the
  // proxy passed.
  int DataReads() const {
    if (gs_) return GcsTestEnvironment::Server()->Stat("media_reads");
    return BlobDataReads(AzuriteEnvironment::Proxy()->RequestLog(), bucket_);
  }

 private:
  std::string bucket_;
  std::string root_;
  std::string tavoRoot_;
  std::string environment_;
  std::shared_ptr<gs::GsProtocolClient> gs_;
  std::shared_ptr<az::AzBlobClient> az_;
  CredentialStoreFixture store_;
  TempDir cacheHome_;
};

// Base fixture of the tests run on "gs" and on "az" (TAVO_OBJECT_CLOUDS)
// whose programs run under preload on a fresh bucket. A derived SetUp
// returns when this one failed or skipped.
class PreloadCloudBucketTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    bucket_.Make(GetParam());
  }

  PreloadCloudBucket bucket_;
};

}  // namespace tavo::test

// The suite's cases on a GCS bucket and on an Azure container.
#define TAVO_OBJECT_CLOUDS(suite)                                                  \
  INSTANTIATE_TEST_SUITE_P(Clouds, suite, ::testing::Values("gs", "az"), \
                           [](const auto& info) { return std::string(info.param); })
