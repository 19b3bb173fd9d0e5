// Ordinary programs under preload on gs:// and az:// paths, against the
// loopback GCS server and azurite: copies there and back, reads at an
// offset, stat's fixed answers, a script's seek, write and truncate, trees
// made and removed (nothing left in the bucket once the program ended), tar
// into a plain bucket, mkdir's write before the program ends, mv, and the
// control attributes through getfattr and setfattr.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "cloud/az/protocol/AzBlobClient.h"
#include "cloud/gs/protocol/GsProtocolClient.h"
#include "cloud/gs/protocol/GsTypes.h"
#include "tests/support/AzuriteServer.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3Servers.h"
#include "tests/support/GcsServer.h"
#include "tests/support/TestEnv.h"
#include "tests/support/UnderPreload.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kGcs = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);
const ::testing::Environment* const kAzurite = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

class ObjectFsPreload : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    if (GetParam() == std::string("gs")) {
      GcsServer* server = GcsTestEnvironment::Server();
      if (!server) GTEST_SKIP() << "GCS server: " << GcsTestEnvironment::Why();
      server->Reset();
      const std::string bucket = UniqueStoreName("pre");
      ASSERT_TRUE(server->CreateBucket(bucket));
      auto credentials = gs::ServiceAccountCredentials::FromFile(server->keyFile());
      ASSERT_TRUE(credentials.ok());
      auto client = std::make_shared<gs::GsProtocolClient>(server->ClientConfig(credentials.value()));
      root_ = "gs://" + bucket;
      environment_ = std::string(gs::kStorageEndpointEnv) + "='" + server->endpoint() + "'";
      // Paired as tavomgr import pairs it: the root then lists the bucket.
      PairingFields fields;
      fields.credpath = store_.ImportCredentialFile("gs", bucket, ReadFileText(server->keyFile()));
      fields.timestamp = "1700000000";
      store_.PairBucket("gs", bucket, fields);
      keys_ = [client, bucket] {
        std::set<std::string> keys;
        gs::ListObjectsRequest request;
        request.bucket = bucket;
        auto page = client->ListObjects(request);
        EXPECT_TRUE(page.ok());
        if (page.ok())
          for (const auto& item : page.value().items) keys.insert(item.name);
        return keys;
      };
    } else {
      AzuriteServer* server = AzuriteEnvironment::Server();
      if (!server) GTEST_SKIP() << "azurite: " << AzuriteEnvironment::Why();
      const std::string container = UniqueStoreName("pre");
      auto client = std::make_shared<az::AzBlobClient>(server->ClientConfig());
      ASSERT_TRUE(client->CreateContainer(container).ok());
      root_ = std::string("az://") + kAzuriteAccount + "/" + container;
      environment_ = std::string(az::kEndpointOverrideEnv) + "='" + AzuriteEnvironment::Proxy()->endpoint() +
                     "' AZURE_STORAGE_ACCOUNT=" + kAzuriteAccount + " AZURE_STORAGE_ACCESS_KEY='" + kAzuriteKey +
                     "'";
      keys_ = [client, container] {
        std::set<std::string> keys;
        az::ListBlobsRequest request;
        request.container = container;
        auto page = client->ListBlobs(request);
        EXPECT_TRUE(page.ok());
        if (page.ok())
          for (const auto& blob : page.value().blobs) keys.insert(blob.name);
        return keys;
      };
    }
  }

  // The command line under preload, in a shell; its output, or its status
  // and output when it failed.
  std::string Run(const std::string& command) {
    return RunUnderPreload(environment_ + " TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" +
                               cacheHome_.path() + "'",
                           "sh -c '" + command + "' 2>&1", "cachehome=" + cacheHome_.path() + "/");
  }
  std::string R(const std::string& key = "") const { return root_ + "/" + key; }
  std::string L(const std::string& name = "") const { return local_.path() + "/" + name; }

  std::string root_;
  std::string environment_;
  std::function<std::set<std::string>()> keys_;
  CredentialStoreFixture store_;
  TempDir cacheHome_;
  TempDir local_;
};

TEST_P(ObjectFsPreload, FilesGoThereAndBackAndStatAnswersTheObjectsSize) {
  ASSERT_EQ(RunCommand("cd " + local_.path() +
                       " && : > zero && printf x > one && head -c 67108864 /dev/urandom > big && echo made"),
            "made\n");
  EXPECT_EQ(Run("for f in zero one big; do cp " + L("$f") + " " + R("$f") + " && cp " + R("$f") + " " + L("$f.back") +
                " && cmp " + L("$f") + " " + L("$f.back") + " || exit 1; done; echo same"),
            "same\n");
  EXPECT_EQ(keys_(), (std::set<std::string>{"big", "one", "zero"}));
  EXPECT_EQ(Run("cat " + R("one")), "x");
  const std::string tail = RunCommand("dd if=" + L("big") + " bs=1M skip=63 count=1 status=none | md5sum");
  EXPECT_EQ(Run("dd if=" + R("big") + " bs=1M skip=63 count=1 status=none | md5sum"), tail);
  // Without POSIX attributes: every permission bit, the caller's ids,
  // 512-byte blocks counted from the size.
  const std::string ids = std::to_string(getuid()) + " " + std::to_string(getgid());
  EXPECT_EQ(Run("stat -c \"%s %b %B %a %u %g\" " + R("one") + " " + R("big") + " " + R("zero")),
            "1 1 512 777 " + ids + "\n67108864 131072 512 777 " + ids + "\n0 0 512 777 " + ids + "\n");
  EXPECT_EQ(Run("ls -l " + R() + " | awk \"NR > 1 {print \\$1, \\$5, \\$9}\""),
            "-rwxrwxrwx 67108864 big\n-rwxrwxrwx 1 one\n-rwxrwxrwx 0 zero\n");
}

TEST_P(ObjectFsPreload, AScriptSeeksWritesAndTruncates) {
  const std::string script = "f = open(\"" + R("p") +
                             "\", \"w+b\"); f.write(b\"0123456789\"); f.seek(2); f.write(b\"ab\"); f.truncate(6); "
                             "f.seek(0); print(f.read()); f.close(); print(open(\"" +
                             R("p") + "\", \"rb\").read())";
  EXPECT_EQ(Run("python3 -c \"" + [&] {
              std::string escaped;
              for (char c : script) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
              return escaped;
            }() + "\""),
            "b'01ab45'\nb'01ab45'\n");
  EXPECT_EQ(Run("cat " + R("p")), "01ab45");
}

// Folders made, filled and removed, by rm -r and by find -delete, and a
// tar of 500 files unpacked and removed: once the programs ended the
// bucket holds nothing of them.
TEST_P(ObjectFsPreload, TreesAreMadeAndRemovedLeavingNothing) {
  EXPECT_EQ(Run("mkdir " + R("d") + " && printf x > " + L("one") + " && cp " + L("one") + " " + R("d/") + " && cat " +
                R("d/one") + " && mkdir -p " + R("t/a/b") + " && : > " + R("t/1") + " && : > " + R("t/a/2") + " && : > " +
                R("t/a/b/3") + " && ls " + R("t/a")),
            "x2\nb\n");
  EXPECT_EQ(Run("rm -r " + R("t") + " && find " + R("d") + " -delete && ls " + R()), "");
  EXPECT_EQ(keys_(), std::set<std::string>{});

  ASSERT_EQ(RunCommand("mkdir " + L("many") + " && cd " + L("many") +
                       " && for i in $(seq 500); do echo $i > f$i; done && tar cf " + L("many.tar") +
                       " f* && echo packed"),
            "packed\n");
  // A plain bucket keeps no modes or times: tar is told to set neither.
  EXPECT_EQ(Run("mkdir " + R("many") + " && tar xmf " + L("many.tar") + " --no-same-permissions --no-same-owner -C " +
                R("many") + " && cat " +
                R("many/f500") + " && ls " + R("many") + " | wc -l"),
            "500\n500\n");
  EXPECT_EQ(keys_().size(), 501u) << "the files and their folder";
  EXPECT_EQ(Run("rm -r " + R("many") + " && echo gone"), "gone\n");
  EXPECT_EQ(keys_(), std::set<std::string>{});
}

// mkdir returns before its marker object is written; the write used to
// be dropped when the program ended first.
TEST_P(ObjectFsPreload, MkdirReachesTheBucketBeforeTheProgramEnds) {
  EXPECT_EQ(Run("ls " + R() + " && mkdir " + R("m") + " && echo made"), "made\n");
  EXPECT_EQ(Run("mkdir " + R("n") + " && echo made"), "made\n");
  EXPECT_EQ(keys_(), (std::set<std::string>{"m/", "n/"}));
}

// The cloud cannot move an object yet: rename answers EXDEV, so mv copies
// and removes the source (where the bucket keeps no times, mv says it
// could not keep the source's).
TEST_P(ObjectFsPreload, MvOfAFileCopiesIt) {
  EXPECT_EQ(Run("printf moved > " + R("a") + " && mv " + R("a") + " " + R("b") + " 2>/dev/null && cat " + R("b")),
            "moved");
  EXPECT_EQ(keys_(), std::set<std::string>{"b"});
}

TEST_P(ObjectFsPreload, ControlAttributesThroughGetfattr) {
  EXPECT_EQ(Run("mkdir " + R("abc") + " && : > " + R("abc/defg") + " && for p in " + R("abc/") + " " +
                R("abc/defg") + "; do getfattr --only-values -n user.lv.pathconf_PC_PATH_MAX $p | od -An -tu4 -N4 | "
                "tr -d \" \"; done"),
            "1019\n1014\n");
  EXPECT_EQ(Run("getfattr --only-values -n user.lv.qkmanBucket " + R("abc/defg") + " | od -An -tu4 -N4 | tr -d \" \""),
            "1\n");
  EXPECT_EQ(Run("setfattr -n user.lv.TrackChanges -v 1 " + R("abc") + " || echo refused"),
            "setfattr: " + R("abc") + ": Operation not supported\nrefused\n");
}

INSTANTIATE_TEST_SUITE_P(Clouds, ObjectFsPreload, ::testing::Values("gs", "az"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tavo::test
