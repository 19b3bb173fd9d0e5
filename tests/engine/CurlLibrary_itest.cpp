// libcurl comes into a process under preload with its first request, not
// with the engine: a process that answers from the metadata store another
// one filled maps none of it, and a request made through the library's
// forwarded names still reaches the bucket.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/S3BucketClientTest.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

class CurlLibraryPreload : public S3BucketClientTest {
 protected:
  // The shell's own output under preload over the store in storeHome, then
  // the objects the shell has mapped, read by the shell itself.
  std::string Run(const std::string& storeHome, const std::string& builtins) {
    int status = -1;
    std::string out = RunCommand("TAVO_CREDENTIALS='" + store_.StoreFolder() + "' LD_PRELOAD='" + PreloadPath() +
                                     "' TAVO_OPTIONS='+debugtest cachehome=" + storeHome + "/' bash -c '" + builtins +
                                     "; while read -r line; do echo \"$line\"; done < /proc/self/maps' 2>&1",
                                 &status);
    return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }
};

TEST_P(CurlLibraryPreload, LoadedWithTheFirstRequestOnly) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  PutEmpty({"d/f"});
  TempDir home;
  // The first process lists the folder and writes, reads back and removes
  // a file: it loads the library.
  const std::string first = Run(home.path(), "[ -d " + Uri("d") + " ] && echo folder; echo written > " +
                                                 Uri("d/new") + "; read -r back < " + Uri("d/new") +
                                                 " && echo \"read $back\"; rm " + Uri("d/new"));
  EXPECT_NE(first.find("folder\nread written\n"), std::string::npos) << first;
  EXPECT_NE(first.find("/libcurl.so"), std::string::npos) << first;
  EXPECT_EQ(ListKeys("d/"), std::set<std::string>{"d/f"});
  // The second answers the same question from the store.
  proxy_->ClearRequestLog();
  const std::string second = Run(home.path(), "[ -d " + Uri("d") + " ] && echo folder");
  EXPECT_NE(second.find("folder\n"), std::string::npos) << second;
  EXPECT_NE(second.find("/tavo-engine.so"), std::string::npos) << second;
  EXPECT_EQ(second.find("/libcurl.so"), std::string::npos) << second;
  EXPECT_EQ(Requests().size(), 0u) << Requests().dump();
}

TAVO_S3_SERVERS(CurlLibraryPreload);

}  // namespace
}  // namespace tavo::test
