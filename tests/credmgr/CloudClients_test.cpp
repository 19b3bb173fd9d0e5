// The Azure and GCS clients of tavomgr refuse to send secrets over plain
// http to a host that is not loopback, whatever an endpoint override says;
// nothing is sent (the addresses are unroutable documentation ones).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cloud/az/protocol/AzBlobClient.h"
#include "cloud/gs/protocol/GsTypes.h"
#include "common/EnvMap.h"
#include "credmgr/AzCloud.h"
#include "credmgr/GsCloud.h"
#include "tests/support/TestEnv.h"

using namespace tavo;
using namespace tavo::credmgr;

namespace {
const char kRemoteHttp[] = "http://192.0.2.1:10000";

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    setenv(name, value, 1);
    SetEnvIfLoaded(name, value, 1);
  }
  ~ScopedVariable() {
    unsetenv(name_);
    UnsetEnvIfLoaded(name_);
  }

 private:
  const char* name_;
};
}  // namespace

TEST(CloudClients, AzureSecretsGoOverPlainHttpToLoopbackOnly) {
  ScopedVariable remote(az::kEndpointOverrideEnv, kRemoteHttp);
  testing::internal::CaptureStderr();
  EXPECT_EQ(AzCloud::New("acct", "a2V5"), nullptr);
  EXPECT_EQ(AzCloud::NewAnonymous("acct", "?sv=1&sig=secret"), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("a2V5"), std::string::npos) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  // Nothing secret: a public container may be read over plain http.
  EXPECT_NE(AzCloud::NewAnonymous("acct", ""), nullptr);

  ScopedVariable loopback(az::kEndpointOverrideEnv, "http://127.0.0.1:10000");
  EXPECT_NE(AzCloud::New("acct", "a2V5"), nullptr);
}

TEST(CloudClients, GcsKeysWhoseTokensWouldGoOverPlainHttpAreRefused) {
  test::TempDir dir;
  const std::string key = dir / "key.json";
  const std::string pem = test::RunCommand("openssl genrsa 2048 2>/dev/null");
  ASSERT_NE(pem.find("PRIVATE KEY"), std::string::npos);
  nlohmann::json doc = {{"type", "service_account"},     {"project_id", "p"},
                        {"client_email", "a@p.example"}, {"private_key", pem},
                        {"token_uri", std::string(kRemoteHttp) + "/token"}};
  test::WriteFileText(key, doc.dump());
  EXPECT_EQ(GetPID(key), "p");
  testing::internal::CaptureStderr();
  EXPECT_EQ(GsCloud::New("p", key), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(GsCloud::New("", key), nullptr) << "a key without a project gives no client";
  EXPECT_EQ(GetPID(dir / "missing.json"), "");
}
