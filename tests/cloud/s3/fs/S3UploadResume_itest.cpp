// Uploads that outlive their writer, on moto and the RADOS gateway: a
// process killed right after close() leaves its copy, and the next one
// lands the object whole and aborts the session the writer opened; a
// failure found after a close that did not wait keeps the copy and says
// where; a close after the upload already failed reports it.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "clientfs/S3WriteFile.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "cloud/s3/fs/S3UploadResume.h"
#include "common/RetryExponential.h"
#include "common/SharePersist/SharePersist.h"
#include "tests/support/RecordingRetryHooks.h"
#include "tests/support/S3BucketClientTest.h"
#include "upload/PendingUpload.h"
#include "upload/WriteCache.h"

extern char** environ;

namespace tavo::test {
namespace {

// The writer's role runs in a program of its own: this one, started again
// with the role's variable set (and then no servers of its own).
constexpr const char* kWriterRole = "TAVO_RESUME_WRITER";
const ::testing::Environment* const kEnv =
    getenv(kWriterRole) ? nullptr : ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kWriterSize = 64 * kMiB;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::unique_ptr<CloudClientWriteFile> OpenForWriting(const std::string& path, std::shared_ptr<S3Client> client,
                                                     WriteCache* cache) {
  return std::make_unique<CloudClientWriteFile>(path, 0, std::make_unique<S3WriteFileCloud>(client, cache),
                                                O_WRONLY | O_CREAT | O_TRUNC, nullptr,
                                                CloudClientWriteFile::kStartEmpty, nullptr, 0, cache);
}

// Every file here closes without waiting, as a program's small files do.
class S3UploadResume : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    SetDefaultRetryHooksForTesting(&hooks_);
    store_ = std::make_unique<SharePersist>(storeDir_.path(), &storeStatus_);
    ASSERT_TRUE(store_->Good());
    SetPendingUploadStoreForTesting(store_.get());
    ASSERT_EQ(chmod(copies_.path().c_str(), 0700), 0);
    SetPendingUploadFolderForTesting(copies_.path() + "/");
    cache_ = MakeTestWriteCache();
  }
  void TearDown() override {
    cache_.reset();
    SetPendingUploadFolderForTesting("");
    SetPendingUploadStoreForTesting(nullptr);
    store_.reset();
    SetDefaultRetryHooksForTesting(nullptr);
    if (proxy_) proxy_->Clear();
  }

  // The multipart sessions the server holds for the bucket, asked straight
  // from the server (not through the proxy).
  std::string OpenSessions() {
    s3::S3ProtocolClient::Call list =
        s3::S3ProtocolClient::BucketCall("ListMultipartUploads", http::Method::Get, bucket_, {{"uploads", ""}});
    auto reply = client_->Execute(list, {});
    EXPECT_TRUE(reply.ok()) << reply.error().Describe();
    return reply.ok() ? reply.value().body : "";
  }
  // The copies' folder below the test's cache home.
  std::string CopyFolder() const { return copies_.path() + "/uploads/"; }
  std::vector<std::string> Copies() {
    std::vector<std::string> names;
    if (DIR* dir = opendir(CopyFolder().c_str())) {
      while (struct dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
      closedir(dir);
    }
    return names;
  }
  void WaitUntilNoUploads() {
    for (int i = 0; i < 6000 && cache_->EntryCount() > 0; ++i) usleep(10000);
    ASSERT_EQ(cache_->EntryCount(), 0u);
  }

  NoSleepRetryHooks hooks_;
  TempDir storeDir_;
  TempDir copies_;
  int storeStatus_ = DB_NOTSTARTED;  // the store writes its state here while it lives
  std::unique_ptr<SharePersist> store_;
  std::unique_ptr<WriteCache> cache_;
};

// The writer's program: writes the file, waits at the gate (a FIFO the
// test opens once the multipart session is open), closes, and dies by
// SIGKILL before anything else can run.
TEST(S3UploadResumeWriter, WritesClosesAndIsKilled) {
  const char* role = getenv(kWriterRole);
  if (!role) GTEST_SKIP() << "the writer of KilledWriterIsFinishedByTheNextProcess";
  std::istringstream fields(role);
  std::string bucket, key, storeDir, copies, gate;
  std::getline(fields, bucket, '|');
  std::getline(fields, key, '|');
  std::getline(fields, storeDir, '|');
  std::getline(fields, copies, '|');
  std::getline(fields, gate, '|');
  int status = DB_NOTSTARTED;
  SharePersist store(storeDir, &status);
  ASSERT_TRUE(store.Good());
  SetPendingUploadStoreForTesting(&store);
  SetPendingUploadFolderForTesting(copies);
  S3ClientManager manager;
  std::shared_ptr<S3Client> client = GetClient<S3Client>(manager, "s3://" + bucket + "/k", true);
  ASSERT_TRUE(client);
  auto* cache = new WriteCache(UpstreamSettings::FromSystem());  // the process dies with it
  auto file = OpenForWriting(bucket + "/" + key, client, cache);
  std::string data = Pattern(kWriterSize, 62);
  for (uint64_t at = 0; at < data.size(); at += kMiB) ASSERT_EQ(file->write(data.data() + at, kMiB), 1048576);
  int fd = open(gate.c_str(), O_RDONLY);
  char go = 0;
  ASSERT_EQ(read(fd, &go, 1), 1);
  ASSERT_EQ(file->close(), 0);
  kill(getpid(), SIGKILL);
}

// A process killed right after close() lost its file: the bytes lived only
// in its part buffers. Now the next process finds the copy, aborts the
// killed writer's session and lands the object whole.
TEST_P(S3UploadResume, KilledWriterIsFinishedByTheNextProcess) {
  // Parts hang, so the writer dies with its session open and parts in flight.
  proxy_->Inject(R"({"kind":"delay","seconds":30,"method":"PUT","query_has":"partNumber","count":-1})");
  TempDir gateDir;
  std::string gate = gateDir.path() + "/gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  std::string role = std::string(kWriterRole) + "=" + bucket_ + "|killed|" + storeDir_.path() + "|" +
                     copies_.path() + "/|" + gate;
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.push_back(role);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=S3UploadResumeWriter.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t writer = -1;
  ASSERT_EQ(posix_spawn(&writer, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  // A failed step below must not leave the writer waiting at its gate.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) (void)waitpid(pid, nullptr, 0);
    }
  } reaper{writer};
  // The gate opens once the writer's session exists on the server.
  bool sessionOpen = false;
  for (int i = 0; i < 3000 && !sessionOpen; ++i) {
    sessionOpen = OpenSessions().find("<UploadId>") != std::string::npos;
    if (!sessionOpen) usleep(10000);
  }
  ASSERT_TRUE(sessionOpen);
  int fd = open(gate.c_str(), O_WRONLY);
  ASSERT_EQ(write(fd, "g", 1), 1);
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  reaper.pid = -1;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  proxy_->Clear();
  ASSERT_EQ(Copies().size(), 1u);

  EXPECT_EQ(ResumeS3Uploads(manager_), 1);
  EXPECT_TRUE(GetBody("killed") == Pattern(kWriterSize, 62));
  EXPECT_EQ(OpenSessions().find("<UploadId>"), std::string::npos) << "the writer's session is left open";
  EXPECT_TRUE(Copies().empty());
  // A second pass (another process starting later) finds nothing left.
  EXPECT_EQ(ResumeS3Uploads(manager_), 0);
}

// A close below the wait threshold returns 0 before the upload; a failure
// found afterwards was only a log line at DEBUG, the data gone. Now the
// copy stays where one line on standard error names it.
TEST_P(S3UploadResume, FailureAfterCloseKeepsTheCopy) {
  proxy_->Inject(R"({"kind":"status","status":403,"method":"PUT","count":-1})");
  ::testing::internal::CaptureStderr();
  auto file = OpenForWriting(bucket_ + "/refused", bucketClient_, cache_.get());
  ASSERT_EQ(file->write("precious bytes", 14), 14);
  EXPECT_EQ(file->close(), 0);
  file.reset();
  WaitUntilNoUploads();
  std::string err = ::testing::internal::GetCapturedStderr();
  proxy_->Clear();
  std::vector<std::string> copies = Copies();
  ASSERT_EQ(copies.size(), 1u) << err;
  std::string path = CopyFolder() + copies[0];
  std::string line = "tavo: upload of s3://" + bucket_ + "/refused failed: ";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_NE(err.find("; its data is kept in " + path + "\n"), std::string::npos) << err;
  EXPECT_EQ(ReadFile(path), "precious bytes");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The copy is the user's now: no later process sends it again.
  EXPECT_EQ(ResumeS3Uploads(manager_), 0);
  EXPECT_EQ(Copies().size(), 1u);
}

// A close that need not wait found the upload already ended by a failure
// and answered 0 (errno 0 was taken for "closed by a cancel"). Now -1, EIO.
TEST_P(S3UploadResume, CloseAfterAFailedUploadReportsIt) {
  proxy_->Inject(R"({"kind":"status","status":403,"method":"PUT","count":-1})");
  auto file = OpenForWriting(bucket_ + "/failed-early", bucketClient_, cache_.get());
  std::string data = Pattern(12 * kMiB, 3);
  // The first full part fails while the program still writes; the write
  // that finds the upload ended is the sync point.
  ssize_t written = 0;
  for (int i = 0; i < 6000 && written >= 0; ++i) {
    written = file->write(data.data(), kMiB);
    if (written >= 0) usleep(1000);
  }
  ASSERT_LT(written, 0);
  for (int i = 0; i < 6000 && cache_->EntryCount() > 0 && Copies().size() > 0; ++i) usleep(1000);
  errno = 0;
  EXPECT_EQ(file->close(), -1);
  EXPECT_EQ(errno, EIO);
  proxy_->Clear();
  EXPECT_TRUE(Copies().empty()) << "the program heard of the failure: no copy is kept";
}

// The pass that finishes earlier processes' uploads runs beside the
// program. At exit the store closed while it still worked, and its next
// store access printed a note after the program's own last message
// (setfattr's reason no longer came last). Shut-down now waits for it.
TEST_P(S3UploadResume, ShutdownWaitsForTheResumePass) {
  if (GetParam() != "moto") GTEST_SKIP() << "the pass starts once per process";
  const std::string data = "left by a dead writer";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SharePersist::pthread_atfork_child(store_.get());
    std::string uri = "s3://" + bucket_ + "/late";
    std::unique_ptr<PendingUpload> copy = PendingUpload::Begin(ParseS3Uri(uri));
    if (!copy || !copy->Write(data.data(), 0, data.size())) _exit(2);
    copy->WriterClosed(data.size());
    _exit(0);  // no destructor: the copy stays, as kill -9 leaves it
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The pass is still sending the copy when shut-down comes.
  proxy_->Inject(R"({"kind":"delay","seconds":2,"method":"PUT","count":1})");
  StartS3UploadResume();
  S3ClientFS fs;
  fs.Shutdown(false);
  EXPECT_TRUE(WaitForS3UploadResume(std::chrono::milliseconds(0))) << "shut down while the pass runs";
  EXPECT_TRUE(WaitForS3UploadResume(std::chrono::minutes(1)));
  EXPECT_EQ(GetBody("late"), data);
}

TAVO_S3_SERVERS(S3UploadResume);

}  // namespace
}  // namespace tavo::test
