// A program's exit waits for its gs:// and az:// uploads: cp closes the
// file at once and ends while the server holds back the request that
// completes the object (a resumable session's chunk, the compose of
// GS_SPEEDUP's parts, the Put Block List), and the whole object is there
// the moment the program has ended.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/AzuriteServer.h"
#include "tests/support/GcsServer.h"
#include "tests/support/PreloadCloudBucket.h"
#include "tests/support/S3Servers.h"
#include "tests/support/TestEnv.h"
#include "tests/support/UnderPreload.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kGcs = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);
const ::testing::Environment* const kAzurite = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

class WriteFileExit : public PreloadCloudBucketTest {};

TEST_P(WriteFileExit, ExitWaitsForTheUploadTheServerHoldsBack) {
  struct Case {
    const char* cloud;
    const char* what;
    const char* environment;
    const char* fault;  // held 2 s by the GCS server, or on Azure by the proxy
  };
  const Case cases[] = {
      {"gs", "resumable", "", R"({"kind":"delay","seconds":2,"count":1,"method":"PUT","query":"upload_id"})"},
      {"gs", "GS_SPEEDUP", "GS_SPEEDUP=1",
       R"({"kind":"delay","seconds":2,"count":1,"method":"POST","path":"/compose"})"},
      {"az", "block blob", "", R"({"kind":"delay","seconds":2,"count":1,"method":"PUT","query":"comp=blocklist"})"},
  };
  const bool gcs = std::string(GetParam()) == "gs";
  TempDir local;
  const std::string data = Pattern(3 * 1048576 + 17, 41);
  WriteFileText(local.path() + "/source", data);
  int n = 0;
  for (const Case& c : cases) {
    if (c.cloud != std::string(GetParam())) continue;
    SCOPED_TRACE(c.what);
    const std::string key = "copy" + std::to_string(n++);
    int faultsBefore = 0;
    if (gcs) {
      faultsBefore = GcsTestEnvironment::Server()->Stat("faults");
      GcsTestEnvironment::Server()->Fault(c.fault);
    } else {
      AzuriteEnvironment::Proxy()->Clear();
      AzuriteEnvironment::Proxy()->Inject(c.fault);
    }
    EXPECT_EQ(RunUnderPreload(bucket_.Environment() + " TAVO_UPLOAD_CHUNK_MB=1 " + c.environment,
                              "cp '" + local.path() + "/source' " + bucket_.Root() + "/" + key + " && echo copied",
                              "cachehome=" + bucket_.CacheHome() + "/"),
              "copied\n");
    // Read at once: nothing of the program runs any more.
    EXPECT_TRUE(bucket_.Get(key) == data) << "the object was whole when the program ended";
    const int faults = gcs ? GcsTestEnvironment::Server()->Stat("faults") - faultsBefore
                           : nlohmann::json::parse(AzuriteEnvironment::Proxy()->Stats())["faults"].get<int>();
    EXPECT_EQ(faults, 1) << "the server held the upload back";
  }
}

TAVO_OBJECT_CLOUDS(WriteFileExit);

}  // namespace
}  // namespace tavo::test
