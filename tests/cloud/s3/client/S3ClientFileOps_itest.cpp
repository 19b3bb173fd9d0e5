// The single-object operations and batch deletes on moto and the RADOS
// gateway, through the fault proxy: conditional creates, reads, existence
// probes, directory markers, the multipart layout of a real object, and
// the faults a server shows (a 503 burst, a reset body, refusals).
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include "cloud/s3/client/S3ClientFileOps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cloud/s3/client/S3RequestOptions.h"
#include "common/RetryExponential.h"
#include "tests/support/LogCapture.h"
#include "tests/support/S3BucketClientTest.h"
#include "tests/support/RecordingRetryHooks.h"

namespace tavo::test {
namespace {

// Runs the file operations through a real client whose traffic passes a proxy that logs requests
// and can inject faults, so a case can check the result, errno and the number of requests sent.
// Objects are placed with Put, and the outcome is read back through GetBody, Exists or the
// operations themselves. The fixture swaps the global retry hooks for ones that do not sleep, so
// long budgets cost little time. The proxy's log grows over a case, so it is emptied before the
// step whose requests are counted.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

class S3FileOps : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so it has to be checked here
    // before the hooks are installed.
    if (HasFatalFailure() || IsSkipped()) return;
    SetDefaultRetryHooksForTesting(&hooks_);
  }

  void TearDown() override {
    // The global pointer must not outlive hooks_, a member of the fixture. GoogleTest also calls
    // TearDown after a skipped or failed SetUp, hence the null check on proxy_.
    SetDefaultRetryHooksForTesting(nullptr);
    SetS3OptionsOverride(std::nullopt);
    if (proxy_) proxy_->Clear();
  }

  int Count(const std::string& method) {
    int n = 0;
    for (const auto& r : Requests()) n += r["method"] == method;
    return n;
  }
  bool Exists(const std::string& key) {
    // The search starts before the last character, so a closing slash is kept in the name:
    // dir/sub/ gives dir/ and sub/, and top gives the root form / and top.
    size_t slash = key.rfind('/', key.size() - 2);
    std::string prefix = slash == std::string::npos ? "/" : key.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    return S3ClientFileOps::FileExists(bucketClient_, At(prefix, name), true) == 1;
  }

  NoSleepRetryHooks hooks_;
};

TEST_P(S3FileOps, CreateReadAndConditionalCreate) {
  EXPECT_EQ(S3ClientFileOps::CreateFile(bucketClient_, At("/", "f"), "first", false, true), 0);
  EXPECT_EQ(GetBody("f"), "first") << "s3://b/f is the key f";
  proxy_->ClearRequestLog();
  LogCapture log;
  errno = 0;
  // The last argument makes the create conditional and the one before it asks for the long retry
  // budget, so a single PUT shows that the refusal itself ended the attempts.
  EXPECT_EQ(S3ClientFileOps::CreateFile(bucketClient_, At("/", "f"), "second", true, true), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Count("PUT"), 1) << "the write condition ends the retries";
  EXPECT_EQ(log.Count("Failed to create file due to write condition"), 1);

  EXPECT_EQ(S3ClientFileOps::CreateFile(bucketClient_, At("/", "f"), "second", false, false), 0);
  FileContentResult read = S3ClientFileOps::GetFileContent(bucketClient_, At("/", "f"), 0);
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.content, "second");
  EXPECT_EQ(S3ClientFileOps::CreateEmptyFile(bucketClient_, At("dir/", "empty"), false, false), 0);
  EXPECT_EQ(S3ClientFileOps::GetFileContent(bucketClient_, At("dir/", "empty"), 0).content, "");

  errno = 0;
  EXPECT_EQ(S3ClientFileOps::GetFileContent(bucketClient_, At("dir/", "missing"), 0).status, -1);
  EXPECT_EQ(errno, ENOENT);
}

// A probe of dir/a sees neither dir/a.txt nor the common prefix dir/a/.
TEST_P(S3FileOps, FileExistsTable) {
  Put("dir/a.txt", "x");
  Put("dir/a/x", "y");
  Put("dir/", "");
  struct Case {
    const char* prefix;
    const char* name;
    bool allowEmpty;
    int result;
  } cases[] = {
      {"dir/", "a", false, 0}, {"dir/", "a.txt", false, 1}, {"dir/a/", "x", false, 1},
      {"dir/", "", false, 0},  {"dir/", "", true, 1},       {"/", "dir/", false, 1},
  };
  proxy_->ClearRequestLog();
  for (const Case& c : cases)
    EXPECT_EQ(S3ClientFileOps::FileExists(bucketClient_, At(c.prefix, c.name), c.allowEmpty), c.result)
        << c.prefix << c.name;
  EXPECT_EQ(Count("GET"), 5) << "an empty name without the allow flag sends nothing";

  CLOUDURI lost = At("dir/", "a");
  lost.bucket = bucket_ + "-missing";
  errno = 0;
  EXPECT_EQ(S3ClientFileOps::FileExists(bucketClient_, lost, false), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Markers made by Mkdir go with RmDir, whatever form the name takes.
TEST_P(S3FileOps, DirectoryMarkers) {
  EXPECT_EQ(S3ClientFileOps::Mkdir(bucketClient_, At("dir/", "sub"), false), 0);
  EXPECT_EQ(S3ClientFileOps::Mkdir(bucketClient_, At("/", "top"), false), 0);
  EXPECT_TRUE(Exists("dir/sub/"));
  EXPECT_TRUE(Exists("top/"));
  EXPECT_EQ(S3ClientFileOps::RmDir(bucketClient_, At("dir/", "sub/"), 0), 0);
  EXPECT_EQ(S3ClientFileOps::RmDir(bucketClient_, At("/", "top"), 0), 0);
  EXPECT_FALSE(Exists("dir/sub/"));
  EXPECT_FALSE(Exists("top/"));

  // A KMS key id asks for aws:kms whatever --sse says.
  SetS3OptionsOverride("--sse AES256 --sse-kms-key-id tavo-test-key");
  proxy_->ClearRequestLog();
  (void)S3ClientFileOps::Mkdir(bucketClient_, At("dir/", "kms"), false);
  auto requests = Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["path"], "/" + bucket_ + "/dir/kms/");
  EXPECT_EQ(requests[0]["headers"].value("x-amz-server-side-encryption", ""), "aws:kms");
  EXPECT_EQ(requests[0]["headers"].value("x-amz-server-side-encryption-aws-kms-key-id", ""), "tavo-test-key");
}

TEST_P(S3FileOps, PartLayoutOfARealMultipartObject) {
  auto sdk = bucketClient_->GetSdkClient();
  s3::CreateMultipartUploadRequest create;
  create.bucket = bucket_;
  create.key = "big";
  auto upload = sdk->CreateMultipartUpload(create);
  ASSERT_TRUE(upload.ok()) << upload.error().Describe();
  // S3 takes no part under 5 MiB except the last, so this is the smallest size that allows two
  // equal parts.
  const std::string part(5 * 1048576, 'p');
  s3::CompleteMultipartUploadRequest complete;
  complete.bucket = bucket_;
  complete.key = "big";
  complete.uploadId = upload.value().uploadId;
  for (int n = 1; n <= 2; ++n) {
    s3::UploadPartRequest r;
    r.bucket = bucket_;
    r.key = "big";
    r.uploadId = complete.uploadId;
    r.partNumber = n;
    r.body = std::make_shared<http::BufferBody>(part.data(), part.size());
    auto sent = sdk->UploadPart(r);
    ASSERT_TRUE(sent.ok()) << sent.error().Describe();
    complete.parts.push_back({n, sent.value().etag});
  }
  ASSERT_TRUE(sdk->CompleteMultipartUpload(complete).ok());
  PartLayout layout = S3ClientFileOps::ProcessETags(bucketClient_, At("/", "big"), 0);
  EXPECT_EQ(layout.parts, 2);
  // The reported size is derived, not the 5 MiB that was uploaded: 10 MiB in two parts comes out
  // as 6 MiB, and parts of that size still make two (6 + 4).
  EXPECT_EQ(layout.partSize, 6291456u);

  Put("small", "1234567");
  // The ETag of a plain upload names no part count, so the layout is one part as large as the
  // object.
  layout = S3ClientFileOps::ProcessETags(bucketClient_, At("/", "small"), 0);
  EXPECT_EQ(layout.parts, 1);
  EXPECT_EQ(layout.partSize, 7u);
}

TEST_P(S3FileOps, ServerFaults) {
  // A 503 burst longer than the protocol layer's own retries: the named
  // policy still deletes the object.
  Put("dir/f", "x");
  proxy_->Inject(R"({"kind":"status","status":503,"method":"DELETE","count":5})");
  EXPECT_EQ(S3ClientFileOps::Rm(bucketClient_, At("dir/", "f"), 0), 0);
  EXPECT_FALSE(Exists("dir/f"));

  // A body cut off mid-way is read again under the long budget.
  Put("dir/body", std::string(100000, 'b'));
  proxy_->Inject(R"({"kind":"reset","method":"GET","count":1})");
  // 0x40 selects the long budget. The size check below also catches a retry that appends to the
  // bytes of the cut-off body instead of starting over.
  FileContentResult read = S3ClientFileOps::GetFileContent(bucketClient_, At("dir/", "body"), 0x40);
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.content.size(), 100000u);

  // A read the server refuses for a while is a failure, not a missing object.
  proxy_->Inject(R"({"kind":"status","status":503,"method":"GET","path_has":"dir/body","count":-1})");
  errno = 0;
  EXPECT_EQ(S3ClientFileOps::GetFileContent(bucketClient_, At("dir/", "body"), 0).status, -1);
  EXPECT_EQ(errno, EIO);
  proxy_->Clear();

  // A refusal is final at once.
  Put("dir/g", "x");
  // The log still holds the DELETEs of the first Rm in this case, which would spoil the count.
  proxy_->ClearRequestLog();
  proxy_->Inject(R"({"kind":"status","status":403,"method":"DELETE","count":1})");
  errno = 0;
  // The fault is used up by one DELETE and 0x40 allows many more attempts, so a retry would reach
  // the server and return 0 instead of -1.
  EXPECT_EQ(S3ClientFileOps::Rm(bucketClient_, At("dir/", "g"), 0x40), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(Count("DELETE"), 1);

  // A bucket that does not exist.
  CLOUDURI lost = At("dir/", "g");
  lost.bucket = bucket_ + "-missing";
  errno = 0;
  EXPECT_EQ(S3ClientFileOps::Rm(bucketClient_, lost, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A customer key goes to a loopback server over plain http.
TEST_P(S3FileOps, CustomerKeyGoesToLoopback) {
  // AES256 takes a 32-byte key. The object read below does not exist, as only the sending of the
  // request matters here.
  SetS3OptionsOverride("--sse-read-c AES256 --sse-read-c-key " + std::string(32, 'k'));
  proxy_->ClearRequestLog();
  (void)S3ClientFileOps::GetFileContent(bucketClient_, At("dir/", "missing"), 0);
  EXPECT_EQ(Count("GET"), 1);
}

TEST_P(S3FileOps, BatchDeletes) {
  std::vector<CLOUDURI> locations;
  for (int i = 0; i < 1200; ++i) {
    std::string name = "k" + std::to_string(i);
    Put("batch/" + name, "");
    locations.push_back(At("batch/", name));
  }
  // Key 1201, in the root form. At 1000 keys to a request, the S3 limit, the list goes out as 1000
  // and 201, hence two POSTs; the keys probed below come from both.
  locations.push_back(At("/", "top"));
  Put("top", "");
  proxy_->ClearRequestLog();
  EXPECT_TRUE(S3ClientFileOps::BatchRemoveBucketObjects(bucketClient_, bucket_, locations).empty());
  EXPECT_EQ(Count("POST"), 2);
  EXPECT_FALSE(Exists("batch/k0"));
  EXPECT_FALSE(Exists("batch/k1199"));
  EXPECT_FALSE(Exists("top"));

  Put("queued/sub/", "");
  Put("queued/f", "");
  // With true the names are directories: sub deletes the marker queued/sub/. With false the name
  // is the key as it stands.
  EXPECT_TRUE(S3ClientFileOps::DeleteQueuedObjects(bucketClient_, bucket_, {At("queued/", "sub")}, true).empty());
  EXPECT_TRUE(S3ClientFileOps::DeleteQueuedObjects(bucketClient_, bucket_, {At("queued/", "f")}, false).empty());
  EXPECT_FALSE(Exists("queued/sub/"));
  EXPECT_FALSE(Exists("queued/f"));
}

TAVO_S3_SERVERS(S3FileOps);

}  // namespace
}  // namespace tavo::test
