// Links and POSIX attributes made by programs under preload in a POSIX
// bucket of each test server, read back by later programs that start with
// an empty metadata store, and by the first store once it is cleared: what
// they find comes from the bucket's hidden folders alone.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/S3BucketClientTest.h"
#include "tests/support/UnderPreload.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

class S3LinkReadBack : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  }
  // Pairs the bucket again with POSIX handling on: "posix = true" in its
  // credential file, or a POSIX mode ("metadata") in its pairing.
  void PairWithPosix(const std::string& mode) {
    std::string path = store_.ImportCredentialFile("s3", bucket_ + "-posix",
                                                   std::string("aws_access_key_id = ") + kTestAccessKey +
                                                       "\naws_secret_access_key = " + kTestSecretKey +
                                                       "\nendpoint = " + proxy_->endpoint() + "\npathstyle\n" +
                                                       (mode == "true" ? "posix = true\n" : ""));
    PairingFields fields;
    fields.credpath = path;
    std::string text = EncodePairingFile(fields);
    if (mode != "true") text.insert(text.rfind('}'), ",\n    \"posix\": \"" + mode + "\"\n");
    store_.WriteRawPairing("s3", bucket_, text);
  }
  // Every program of the command line under preload with the metadata
  // store in storeHome: each new folder is an empty store (the store lives
  // in /dev/shm unless told otherwise).
  std::string Run(const std::string& storeHome, const std::string& command) {
    int status = -1;
    std::string out = RunCommand("export TAVO_CREDENTIALS='" + store_.StoreFolder() + "' LD_PRELOAD=" +
                                     PreloadPath() + " TAVO_OPTIONS='+debugtest cachehome=" + storeHome + "/'; " +
                                     command,
                                 &status);
    return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }

  // What inspect prints after the changes, to the first process, to one
  // with an empty store, and to the first store after it was cleared.
  void ExpectSameReadBack(const std::string& inspect, const std::string& expected) {
    EXPECT_EQ(Run(first.path(), inspect), expected);
    TempDir fresh;
    EXPECT_EQ(Run(fresh.path(), inspect), expected) << "fresh store";
    EXPECT_EQ(Run(first.path(), "setfattr -n user.lv.dircacheReset -v ALL s3://" + bucket_), "");
    EXPECT_EQ(Run(first.path(), inspect), expected) << "cleared store";
  }

  TempDir first;
};

// The folder exists only as the prefix of the object the test put: a path
// walk through it used to stop with ENOENT, as if it were missing.
TEST_P(S3LinkReadBack, LinksSeenByAFreshProcess) {
  PairWithPosix("true");
  Put("l/file", "hard-linked content");
  const std::string longTarget(900, 't');
  const struct {
    const char* name;
    std::string target;
  } symlinks[] = {
      {"relative", "file"},
      {"absolute", "/etc/hostname"},
      {"dangling", "nowhere/x"},
      {"long", longTarget},
  };
  for (const auto& s : symlinks)
    EXPECT_EQ(Run(first.path(), "ln -s '" + s.target + "' " + Uri(std::string("l/") + s.name)), "") << s.name;
  EXPECT_EQ(Run(first.path(), "ln " + Uri("l/file") + " " + Uri("l/hard")), "");
  EXPECT_EQ(Run(first.path(), "ln " + Uri("l/relative") + " " + Uri("l/hardsym")), "");

  const std::string inspect = "find " + Uri("l") + " -type l | sort; for n in relative absolute dangling long hardsym; "
                              "do readlink " + Uri("l/") + "$n | wc -c; done; stat -c '%h %s %F' " +
                              Uri("l/file") + " " + Uri("l/hard") + "; cat " + Uri("l/hard") + "; echo";
  const std::string expected = Uri("l/absolute") + "\n" + Uri("l/dangling") + "\n" + Uri("l/hardsym") + "\n" +
                               Uri("l/long") + "\n" + Uri("l/relative") + "\n" +
                               "5\n14\n10\n901\n5\n"
                               "2 19 regular file\n2 19 regular file\n"
                               "hard-linked content\n";
  ExpectSameReadBack(inspect, expected);
  TempDir fresh;
  EXPECT_EQ(Run(fresh.path(), "readlink " + Uri("l/long")), longTarget + "\n");
  // Both names of the hard link are one file.
  EXPECT_EQ(Run(fresh.path(), "stat -c %i " + Uri("l/file") + " " + Uri("l/hard") + " | uniq | wc -l"), "1\n");
}

TAVO_S3_SERVERS(S3LinkReadBack);

}  // namespace
}  // namespace tavo::test
