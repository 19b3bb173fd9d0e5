// Base fixture of client-side S3 tests on canned answers: a client of the
// bucket "bucket" whose every request goes to the test's answer function,
// built without the host's settings reaching it, and locations in it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "common/CloudUri.h"
#include "cloud/s3/client/S3Client.h"
#include "tests/support/CannedTransport.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3ClientSandbox.h"

namespace tavo::test {

class CannedS3ClientTest : public testing::Test {
 protected:
  std::shared_ptr<S3Client> ClientAnswering(CannedTransport::Answer answer) {
    transport_ = std::make_shared<CannedTransport>(std::move(answer));
    sandbox_.UseTransport(transport_);
    std::string path = store_.ImportCredentialFile(
        "s3", "bucket",
        "aws_access_key_id = AK\naws_secret_access_key = SK\nendpoint = http://127.0.0.1:9\npathstyle\n");
    PairingFields fields;
    fields.credpath = path;
    store_.PairBucket("s3", "bucket", fields);
    std::string uri = "s3://bucket/k";
    return std::make_shared<S3Client>(ParseS3Uri(uri), false);
  }
  static CLOUDURI At(const std::string& prefix, const std::string& name) {
    CLOUDURI uri;
    uri.bucket = "bucket";
    uri.prefix = prefix;
    uri.name = name;
    uri.scheme = "s3";
    return uri;
  }
  size_t Sent() { return transport_->Requests().size(); }

  S3ClientSandbox sandbox_;
  CredentialStoreFixture store_;
  std::shared_ptr<CannedTransport> transport_;
};

}  // namespace tavo::test
