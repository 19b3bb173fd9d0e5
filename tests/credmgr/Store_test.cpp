// The credential store as tavomgr lays it out: private folders and files,
// the stored copy of a credential file and the lines appended to it, the
// temporary copy, and the pairing files with their replacement questions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "credmgr/CredStore.h"
#include "credmgr/Platform.h"
#include "credmgr/Text.h"
#include "tests/support/TestEnv.h"

using namespace tavo::credmgr;
using tavo::test::ReadFileText;
using tavo::test::TempDir;
using tavo::test::WriteFileText;

namespace {
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class CredStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    Global() = Switches{};
    home_ = dir_ / "store/bindpoint/";
    ASSERT_FALSE(LocalConfig(home_));
  }
  void TearDown() override { Global() = Switches{}; }
  // A credential file under the test folder, as a user would leave it.
  std::string UserFile(const std::string& name, const std::string& text) {
    WriteFileText(dir_ / name, text);
    return dir_ / name;
  }
  TempDir dir_;
  std::string home_;
  Spinner spinner_;
};
}  // namespace

TEST_F(CredStoreTest, FirstStartLaysOutPrivateFoldersAndPlaceholders) {
  EXPECT_EQ(ModeOf(dir_ / "store"), 0700u);
  for (const char* p : kProviders) {
    for (const char* sub : {"bucketstore", "credstore"}) EXPECT_EQ(ModeOf(home_ + p + "/" + sub), 0700u) << p << sub;
    const std::string placeholder = home_ + p + "/credstore/_public_." + p + "c";
    EXPECT_EQ(ModeOf(placeholder), 0600u) << placeholder;
    EXPECT_EQ(ReadFileText(placeholder), "");
  }
  ASSERT_FALSE(LocalConfig(home_));  // a second start changes nothing
}

TEST_F(CredStoreTest, RootOpenToOthersIsMadePrivateAndForeignRootFails) {
  chmod((dir_ / "store").c_str(), 0755);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LocalConfig(home_));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[Warning] The credentials folder"), std::string::npos);
  EXPECT_EQ(ModeOf(dir_ / "store"), 0700u);
  if (geteuid() != 0) GTEST_SKIP() << "giving the folder to another user needs root";
  ASSERT_EQ(chown((dir_ / "store").c_str(), 65534, 65534), 0);
  Error e = LocalConfig(home_);
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("belongs to another user"), std::string::npos);
}

// The copy of a file goes in with O_EXCL and O_NOFOLLOW: never over an
// existing file, never through a planted link, and private.
TEST_F(CredStoreTest, CopiesAreNewPrivateFilesOnly) {
  const std::string source = UserFile("src", "aws_access_key_id=a\n");
  EXPECT_FALSE(CopyFile(source, dir_ / "copy"));
  EXPECT_EQ(ModeOf(dir_ / "copy"), 0600u);
  EXPECT_TRUE(CopyFile(source, dir_ / "copy"));  // exists
  ASSERT_EQ(symlink((dir_ / "target").c_str(), (dir_ / "link").c_str()), 0);
  EXPECT_TRUE(CopyFile(source, dir_ / "link"));
  EXPECT_FALSE(tavo::credmgr::PathExists(dir_ / "target"));
}

TEST_F(CredStoreTest, StoredUnderTheStemWithHostAppendedOnce) {
  const std::string source = UserFile("creds.prod.s3c", "aws_access_key_id=a\naws_secret_access_key=b");
  Result<std::string> stored = StoreFile("s3", home_, source, spinner_, "Werkzeug");
  ASSERT_TRUE(stored.ok()) << *stored.error;
  EXPECT_EQ(stored.value, "s3/credstore/creds.s3c");
  EXPECT_EQ(ReadFileText(home_ + stored.value), "aws_access_key_id=a\naws_secret_access_key=b\nhost = Werkzeug\n");
  EXPECT_EQ(ModeOf(home_ + stored.value), 0600u);
  // The same content again, after the store appended to it: nothing changes.
  ASSERT_FALSE(AppendCredLine(home_ + stored.value, ReadFileText(home_ + stored.value), "pathstyle", false));
  const std::string before = ReadFileText(home_ + stored.value);
  EXPECT_TRUE(StoreFile("s3", home_, source, spinner_, "Werkzeug").ok());
  EXPECT_EQ(ReadFileText(home_ + stored.value), before);
  // A file that names its host keeps it.
  const std::string named = UserFile("minio.s3c", "aws_access_key_id=a\n HOST = MINIO\n");
  EXPECT_TRUE(StoreFile("s3", home_, named, spinner_, "Werkzeug").ok());
  EXPECT_EQ(ReadFileText(home_ + "s3/credstore/minio.s3c"), "aws_access_key_id=a\n HOST = MINIO\n");
  EXPECT_EQ(StoreFile("s3", home_, UserFile(".s3c", "x"), spinner_, "").error.value_or(""),
            "\"" + dir_ / ".s3c" + "\" has invalid filename.");
}

// New content under a stored stem: refused without -f, and with -f the old
// file goes together with every pairing that used it.
TEST_F(CredStoreTest, NewContentNeedsForceWhichDropsOldPairings) {
  ASSERT_TRUE(StoreFile("s3", home_, UserFile("creds.s3c", "aws_access_key_id=a\n"), spinner_, "").ok());
  ImportedPairings paired =
      ImportBuckets("s3", home_, {{"alpha", "", "1", "", ""}, {"beta", "", "2", "", ""}}, "s3/credstore/creds.s3c",
                    spinner_);
  ASSERT_EQ(paired.names.size(), 2u);
  WriteFileText(home_ + "s3/bucketstore/other.s3c", PairingFileText({"s3/credstore/else.s3c", "", "", "", ""}));

  const std::string changed = UserFile("creds.new.s3c", "aws_access_key_id=CHANGED\n");
  Result<std::string> refused = StoreFile("s3", home_, changed, spinner_, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error->find("has been already imported. You have to remove the old entry first."),
            std::string::npos);
  EXPECT_EQ(ReadFileText(home_ + "s3/credstore/creds.s3c"), "aws_access_key_id=a\n");

  Global().force = true;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(StoreFile("s3", home_, changed, spinner_, "").ok());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Warning] Removed pairing with s3://alpha"), std::string::npos) << out;
  EXPECT_EQ(ReadFileText(home_ + "s3/credstore/creds.s3c"), "aws_access_key_id=CHANGED\n");
  EXPECT_FALSE(tavo::credmgr::PathExists(home_ + "s3/bucketstore/alpha.s3c"));
  EXPECT_FALSE(tavo::credmgr::PathExists(home_ + "s3/bucketstore/beta.s3c"));
  EXPECT_TRUE(tavo::credmgr::PathExists(home_ + "s3/bucketstore/other.s3c"));
}

TEST_F(CredStoreTest, HostLineFollowsALineEnd) {
  const std::string file = UserFile("c.s3c", "endpoint=x");
  ASSERT_FALSE(EnsureHostInCredFile(file, "Ceph"));
  EXPECT_EQ(ReadFileText(file), "endpoint=x\nhost = Ceph\n");
  ASSERT_FALSE(EnsureHostInCredFile(file, "Other"));
  EXPECT_EQ(ReadFileText(file), "endpoint=x\nhost = Ceph\n");
}

// The private copy: a regular file keeps its name, a named pipe (a process
// substitution) is named after the UTC time; the copy is 0600.
TEST_F(CredStoreTest, TempCopyOfFileAndPipe) {
  std::string path = UserFile("creds.s3c", "k=v\n");
  chmod(path.c_str(), 0600);
  Result<std::string> folder = UseTempCopy(home_, path);
  ASSERT_TRUE(folder.ok()) << *folder.error;
  EXPECT_EQ(path, folder.value + "/creds.s3c");
  EXPECT_EQ(folder.value.rfind(home_ + "tmpImport/", 0), 0u);
  EXPECT_EQ(ModeOf(folder.value), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  std::string fifo = dir_ / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pid_t writer = fork();
  if (writer == 0) {
    int fd = open(fifo.c_str(), O_WRONLY);
    (void)!write(fd, "k=v\n", 4);
    _exit(0);
  }
  Result<std::string> piped = UseTempCopy(home_, fifo);
  waitpid(writer, nullptr, 0);
  ASSERT_TRUE(piped.ok()) << *piped.error;
  EXPECT_EQ(ReadFileText(fifo), "k=v\n");
  const std::string name = BaseName(fifo);
  EXPECT_EQ(name.size(), std::string("2024-05-01T10-20-30Z.txt").size()) << name;
  EXPECT_EQ(name.substr(name.size() - 5), "Z.txt");

  std::string missing = dir_ / "missing";
  EXPECT_EQ(UseTempCopy(home_, missing).error.value_or(""), "Cannot open file \"" + missing + "\".");
}

// A SAS pairing has an empty Credpath, which names the store folder itself;
// it must not count as a credential file ("paired with bindpoint").
TEST_F(CredStoreTest, ReplacementQuestionsOfExistingPairings) {
  const struct {
    BucketAttrs old;
    const char* message;  // empty: replaced without a question
  } cases[] = {
      {{"", "", "", "", "?sv=1&sig=x"}, "\"b\" is already paired with a SAS. No changes made."},
      {{"s3/credstore/creds.s3c", "", "", "", ""}, "\"b\" is currently paired with \"creds.s3c\". No changes made."},
      {{home_ + "s3/credstore/creds.s3c", "", "", "", ""},
       "\"b\" is currently paired with \"creds.s3c\". No changes made."},
      {{"s3/credstore/_public_.s3c", "", "", "", ""}, "\"b\" is currently marked as a public bucket. No changes made."},
      {{"s3/credstore/deleted.s3c", "", "", "", ""}, ""},
  };
  WriteFileText(home_ + "s3/credstore/creds.s3c", "k=v\n");
  for (const auto& c : cases) {
    WriteFileText(home_ + "s3/bucketstore/b.s3c", PairingFileText(c.old));
    testing::internal::CaptureStdout();
    ImportedPairings paired = ImportBuckets("s3", home_, {{"b", "", "", "", ""}}, "s3/credstore/new.s3c", spinner_);
    std::string out = testing::internal::GetCapturedStdout();
    if (*c.message) {
      EXPECT_EQ(out, std::string("[Warning] ") + c.message + "\n") << c.old.Credpath;
      EXPECT_TRUE(paired.names.empty());
    } else {
      EXPECT_EQ(out, "");
      EXPECT_EQ(paired.names, std::vector<std::string>{"b.s3c"});
      EXPECT_EQ(ReadPairingFile(home_ + "s3/bucketstore/b.s3c").value.Credpath, "s3/credstore/new.s3c");
    }
  }
  // An upgraded (absolute) pairing of the same file is the same pairing.
  WriteFileText(home_ + "s3/bucketstore/b.s3c", PairingFileText({home_ + "s3/credstore/creds.s3c", "", "", "", ""}));
  EXPECT_TRUE(IsPaired(home_, home_ + "s3/bucketstore/b.s3c", "s3/credstore/creds.s3c").value);
  // Defaults of an S3 pairing; a pairing file that is not JSON blocks its bucket.
  ImportBuckets("s3", home_, {{"fresh", "", "7", "", ""}}, "s3/credstore/creds.s3c", spinner_);
  BucketAttrs fresh = ReadPairingFile(home_ + "s3/bucketstore/fresh.s3c").value;
  EXPECT_EQ(fresh.Region, "us-east-2");
  EXPECT_EQ(fresh.Billing, "BucketOwner");
  WriteFileText(home_ + "s3/bucketstore/broken.s3c", "{not json");
  EXPECT_TRUE(ImportBuckets("s3", home_, {{"broken", "", "", "", ""}}, "s3/credstore/creds.s3c", spinner_).names.empty());
}
