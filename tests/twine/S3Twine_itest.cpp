// Twine over S3 objects on moto and the RADOS gateway: a file migrated to
// an object and read back, a writer meeting a reader bringing it back, an
// unlink while another user reads, a truncate by path and a rename onto it. The two users
// are two managers of this process: their lock bytes are open-file-
// description locks, which conflict between them as between processes.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "tests/support/S3BucketClientTest.h"
#include "tests/support/S3ProcessFixture.h"
#include "tests/twine/TwineFolder.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class S3Twine : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    fs_.Start();
    folder_ = std::make_unique<TwineFolder>(fs_.operator->(), "s3://" + bucket_ + "/twine/");
    text_ = std::string(3 * 4096 + 17, 'x') + "the end";
    uri_ = folder_->Migrated("f", text_);
    ASSERT_FALSE(uri_.empty()) << errno;
  }
  void TearDown() override {
    folder_.reset();
    fs_.End();
  }

  S3Process fs_;
  std::unique_ptr<TwineFolder> folder_;
  std::string text_, uri_;
};

TEST_P(S3Twine, AMigratedFileReadsFromItsObjectAndAWriterMeetingAReaderBringsItBack) {
  EXPECT_EQ(twine::ReadShadowUri(folder_->Shadow("f")), uri_);
  EXPECT_FALSE(Exists(folder_->Path("f")));
  EXPECT_EQ(GetBody("twine/" + uri_.substr(uri_.rfind('/') + 1)), text_);
  EXPECT_EQ(folder_->Content("f"), text_);

  auto readerSide = folder_->Manager(false);
  auto writerSide = folder_->Manager(false);
  auto r = readerSide->GetOrAddSynchronizer(folder_->Path("f"), true);
  auto reading = r->AcquireOpenHandle(O_RDONLY);
  ASSERT_TRUE(reading.ok);
  ASSERT_TRUE(r->RegisterFD(reading.index, 1000, nullptr));
  auto w = writerSide->GetOrAddSynchronizer(folder_->Path("f"), true);
  auto writing = w->AcquireOpenHandle(O_RDWR);
  ASSERT_TRUE(writing.ok);
  EXPECT_TRUE(writing.forced);
  EXPECT_EQ(ReadFileText(folder_->Path("f")), text_);
  EXPECT_FALSE(Exists(folder_->Shadow("f")));
  EXPECT_FALSE(folder_->ObjectExists(uri_));
  EXPECT_TRUE(r->CheckForReopening(1000));
  EXPECT_TRUE(r->RemoveHandleForFD(1000));
  writerSide->Stop();
  readerSide->Stop();
}

TEST_P(S3Twine, UnlinkWhileAnotherUserReadsRemovesTheObjectAtTheLastClose) {
  auto readerSide = folder_->Manager(false);
  auto deleterSide = folder_->Manager(false);
  auto r = readerSide->GetOrAddSynchronizer(folder_->Path("f"), true);
  auto reading = r->AcquireOpenHandle(O_RDONLY);
  ASSERT_TRUE(reading.ok);
  auto d = deleterSide->GetOrAddSynchronizer(folder_->Path("f"), true);
  EXPECT_EQ(d->Delete(), 0);
  EXPECT_FALSE(Exists(folder_->Shadow("f")));
  EXPECT_TRUE(folder_->ObjectExists(uri_));
  EXPECT_TRUE(r->RemoveHandle(reading.index));
  EXPECT_FALSE(folder_->ObjectExists(uri_));
}

TEST_P(S3Twine, TruncateByPathOfAnUnusedMigratedFileTruncatesTheObject) {
  auto m = folder_->Manager(false);
  auto s = m->GetOrAddSynchronizer(folder_->Path("f"), true);
  EXPECT_EQ(s->Truncate(-1, 4096, &folder_->cloud()), 0) << errno;
  EXPECT_TRUE(Exists(folder_->Shadow("f")));
  EXPECT_EQ(folder_->Content("f"), text_.substr(0, 4096));
  struct stat st;
  ASSERT_TRUE(m->StatShadow(folder_->Path("f"), &st));
  EXPECT_EQ(st.st_size, 4096);
}

TEST_P(S3Twine, RenameOfAMigratedFileOntoAnotherReplacesItAndItsObjectGoes) {
  std::string source = folder_->Migrated("s", "the new bytes");
  ASSERT_FALSE(source.empty());
  auto m = folder_->Manager(false);
  auto t = m->GetOrAddSynchronizer(folder_->Path("f"), true);
  EXPECT_EQ(t->ReplaceWith(folder_->Path("s"), folder_->Shadow("s")), 0);
  EXPECT_EQ(folder_->Content("f"), "the new bytes");
  EXPECT_EQ(folder_->Content("s"), "<none>");
  EXPECT_FALSE(folder_->ObjectExists(uri_));
  EXPECT_TRUE(folder_->ObjectExists(source));
}

TAVO_S3_SERVERS(S3Twine);

}  // namespace
}  // namespace tavo::test
