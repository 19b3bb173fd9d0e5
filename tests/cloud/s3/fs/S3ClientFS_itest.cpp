// The S3 file system end to end: unmodified programs (cp, cat, dd, ls,
// stat, mkdir, python3) under preload on s3:// and /tavo/s3/ paths of a
// bucket on moto and on the RADOS gateway, faults through the proxy, and
// the file system's own answers called in process over a private store.
//
// A program under preload finds the bucket through the credential store
// named by TAVO_CREDENTIALS and keeps its metadata store below
// XDG_CACHE_HOME; both are temporary folders of the test.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <sstream>
#include <string>

#include "cloud/s3/client/S3ListingPage.h"
#include "common/RetryExponential.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "metacache/S3CachedMetadata.h"
#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/support/S3BucketClientTest.h"
#include "tests/support/UnderPreload.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

class S3ClientFSPreload : public S3BucketClientTest {
 protected:
  // The environment that points preload at this test's store and cache.
  std::string Env() const {
    return "TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + cacheHome_.path() + "'";
  }
  std::string Run(const std::string& command) { return RunUnderPreload(Env(), command); }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }
  // Pairs another bucket name with a credential file for the endpoint.
  void PairOther(const std::string& bucket, const std::string& endpoint) {
    std::string path = store_.ImportCredentialFile("s3", bucket,
                                                   std::string("aws_access_key_id = ") + kTestAccessKey +
                                                       "\naws_secret_access_key = " + kTestSecretKey +
                                                       "\nendpoint = " + endpoint + "\npathstyle\n");
    PairingFields fields;
    fields.credpath = path;
    store_.PairBucket("s3", bucket, fields);
  }
  int MethodCount(const std::string& method) {
    int n = 0;
    for (const auto& request : Requests())
      if (request["method"] == method) ++n;
    return n;
  }

  TempDir cacheHome_;
  TempDir local_;
};

TEST_P(S3ClientFSPreload, CopyToS3AndBackIsByteExact) {
  struct {
    const char* name;
    uint64_t size;
    bool underRoot;
  } cases[] = {{"empty", 0, false}, {"one", 1, false}, {"big", 64 * 1048576, false}, {"rooted", 4099, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = Pattern(c.size, static_cast<int>(c.size % 89));
    std::string in = local_ / (std::string(c.name) + ".in");
    std::string back = local_ / (std::string(c.name) + ".back");
    WriteFileText(in, data);
    std::string target = c.underRoot ? "/tavo/s3/" + bucket_ + "/" + c.name : Uri(c.name);
    EXPECT_EQ(Run("cp '" + in + "' '" + target + "'"), "");
    EXPECT_EQ(Run("cp '" + target + "' '" + back + "'"), "");
    EXPECT_TRUE(ReadFileText(back) == data);
    EXPECT_TRUE(GetBody(c.name) == data);
  }
}

TEST_P(S3ClientFSPreload, CatAndDdReadWhatTheBucketHolds) {
  std::string data = Pattern(300000, 3);
  Put("dir/obj", data);
  EXPECT_TRUE(Run("cat " + Uri("dir/obj")) == data);
  EXPECT_EQ(Run("dd if=" + Uri("dir/obj") + " bs=1000 skip=17 count=5 status=none"), data.substr(17000, 5000));
  EXPECT_EQ(Run("cat /tavo/s3/" + bucket_ + "/dir/obj | wc -c"), "300000\n");
}

TEST_P(S3ClientFSPreload, PythonSeeksReadsWritesAndExtends) {
  const std::string script =
      "import os, sys\n"
      "p = sys.argv[1]\n"
      "with open(p, 'wb') as f:\n"
      "    f.write(b'0123456789' * 100)\n"
      "    f.truncate(2000)\n"
      "with open(p, 'rb') as f:\n"
      "    f.seek(995)\n"
      "    print(f.read(10), f.tell(), os.path.getsize(p))\n";
  std::string file = local_ / "seek.py";
  WriteFileText(file, script);
  EXPECT_EQ(Run("python3 '" + file + "' " + Uri("py.bin")), "b'56789\\x00\\x00\\x00\\x00\\x00' 1005 2000\n");
  EXPECT_EQ(GetBody("py.bin").size(), 2000u);
}

// ls -l shows names, sizes and times of the listing, never the hidden
// metadata folder; stat reports the fixed fields of an S3 name.
TEST_P(S3ClientFSPreload, ListingAndStatFields) {
  Put("d/a", "12345");
  Put("d/big", std::string(65537, 'x'));
  Put(std::string("d/") + kS3HiddenFolderName + "/attr", "");
  std::string listing = Run("ls -l --time-style=+%Y " + Uri("d/"));
  EXPECT_NE(listing.find(" 5 "), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 65537 "), std::string::npos) << listing;
  EXPECT_EQ(listing.find(kS3HiddenFolderName), std::string::npos) << listing;
  EXPECT_EQ(Run("ls " + Uri("d/")), "a\nbig\n");

  std::string ids = std::to_string(getuid()) + " " + std::to_string(getgid());
  struct {
    const char* key;
    std::string expected;
  } cases[] = {
      // The size in 512-byte blocks, rounded up, so that du adds up sizes.
      {"d/a", "7333 1 512 512 " + ids + " 5"},
      {"d/big", "7333 129 512 512 " + ids + " 65537"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Run("stat -c '%D %b %B %o %u %g %s' " + Uri(c.key)), c.expected + "\n") << c.key;
  // Without POSIX attributes every permission bit is set.
  EXPECT_EQ(Run("stat -c '%a %F' " + Uri("d/a")), "777 regular file\n");
  // Without POSIX attributes the three times are the object's.
  std::string times = Run("stat -c '%X %Y %Z' " + Uri("d/a"));
  std::istringstream parts(times);
  long atime = 0, mtime = 0, ctime = 0;
  parts >> atime >> mtime >> ctime;
  EXPECT_GT(mtime, 0) << times;
  EXPECT_EQ(atime, mtime);
  EXPECT_EQ(ctime, mtime);
}

// mkdir, a copy into the new folder and its listing, in one process. The
// upload of the copy outlives the file that wrote it, and used to call the
// file's freed upload target: python died with SIGSEGV (status 139) before
// the object was written.
TEST_P(S3ClientFSPreload, MkdirThenCopyInto) {
  std::string in = local_ / "f";
  WriteFileText(in, "into the new folder");
  std::string script = local_ / "mkdir.py";
  WriteFileText(script,
             "import os, shutil, sys\n"
             "d = sys.argv[1]\n"
             "os.mkdir(d)\n"
             "shutil.copyfile(sys.argv[2], d + '/f')\n"
             "print(os.listdir(d), flush=True)\n"
             "try:\n"
             "    os.mkdir(d)\n"
             "except FileExistsError:\n"
             "    print('exists', flush=True)\n");
  EXPECT_EQ(Run("python3 '" + script + "' " + Uri("newdir") + " '" + in + "'"), "['f']\nexists\n");
  EXPECT_EQ(GetBody("newdir/f"), "into the new folder");
}

// One program stats the bucket root and makes a folder; the next ones see
// the bucket, the folder, and copy into it. Each command is run under
// preload on its own: the environment before a shell's "&&" reaches only
// the first command.
TEST_P(S3ClientFSPreload, BucketRootSeenByTheNextProcess) {
  std::string in = local_ / "f";
  WriteFileText(in, "next");
  EXPECT_EQ(Run("stat -c %F " + Uri("") + " 2>&1"), "directory\n") << "nothing on standard error";
  EXPECT_EQ(Run("stat -c %F s3://" + bucket_), "directory\n");
  EXPECT_EQ(Run("mkdir " + Uri("next")), "");
  EXPECT_EQ(Run("stat -c %F " + Uri("next")), "directory\n");
  EXPECT_EQ(Run("cp '" + in + "' " + Uri("next/f")), "");
  EXPECT_EQ(Run("ls " + Uri("next/")), "f\n");
  EXPECT_EQ(GetBody("next/f"), "next");
}

// Names that need escaping in a request round-trip through cp and ls -l.
TEST_P(S3ClientFSPreload, NamesWithSpecialCharacters) {
  std::string in = local_ / "special";
  WriteFileText(in, "odd names");
  for (std::string name : {"a b", "plus+sign", "per%25cent", "hash#tag", "what?now", "gr\xc3\xbc\xc3\x9f"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Run("cp '" + in + "' '" + Uri("odd/" + name) + "'"), "");
    EXPECT_EQ(GetBody("odd/" + name), "odd names");
    EXPECT_EQ(Run("cat '" + Uri("odd/" + name) + "'"), "odd names");
  }
  std::string listing = Run("ls -1 " + Uri("odd/"));
  for (std::string name : {"a b", "plus+sign", "per%25cent", "hash#tag", "what?now", "gr\xc3\xbc\xc3\x9f"})
    EXPECT_NE(listing.find(name + "\n"), std::string::npos) << listing;
}

TEST_P(S3ClientFSPreload, ServerFaultsDuringCatLeaveTheBytesExact) {
  std::string data = Pattern(3 * 1048576, 11);
  Put("faulty", data);
  const std::string path = "/" + bucket_ + "/faulty";
  proxy_->Inject(R"({"kind":"status","status":503,"count":3,"method":"GET","path":")" + path + "\"}");
  EXPECT_TRUE(Run("cat " + Uri("faulty")) == data);
  proxy_->Inject(R"({"kind":"reset","count":1,"method":"GET","path":")" + path + "\"}");
  EXPECT_TRUE(Run("cat " + Uri("faulty")) == data);
}

// cp to a name that is not UTF-8 exited 0, and the object never landed:
// the server refused the name only when the upload was sent. cp hears
// EILSEQ at open now, and nothing is stored.
TEST_P(S3ClientFSPreload, CopyToANameThatIsNotUtf8IsRefused) {
  std::string in = local_ / "latin1";
  WriteFileText(in, "data");
  std::string copied = Run("cp '" + in + "' '" + Uri("caf\xe9") + "' 2>&1");
  EXPECT_NE(copied.find("Invalid or incomplete multibyte or wide character"), std::string::npos) << copied;
  EXPECT_EQ(copied.rfind("status ", 0), 0u) << "cp fails: " << copied;
  EXPECT_EQ(Run("ls " + Uri("")), "") << "nothing is stored";
}

TEST_P(S3ClientFSPreload, MissingBucketAndStoppedServer) {
  PairOther("missing-" + bucket_, proxy_->endpoint());
  std::string missing = Run("cat s3://missing-" + bucket_ + "/x 2>&1");
  EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
  // Nothing listens on port 1: the error comes at once, never a hang.
  PairOther("dead-" + bucket_, "http://127.0.0.1:1");
  std::string dead = Run("S3_TIMEOUT=3000 timeout 120 cat s3://dead-" + bucket_ + "/x 2>&1");
  EXPECT_EQ(dead.rfind("status ", 0), 0u) << dead;
}

// A long listing answers from the listing alone: no HEAD per entry.
TEST_P(S3ClientFSPreload, LongListingSendsNoHead) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("many/f" + std::to_string(i));
  PutEmpty(keys);
  proxy_->ClearRequestLog();
  EXPECT_EQ(Run("ls -l " + Uri("many/") + " | grep -c ' f[0-9]'"), "1000\n");
  EXPECT_EQ(MethodCount("HEAD"), 0);
}

// The shell command with S and T replaced by paths of the bucket.
std::string WithPaths(std::string command, const std::string& source, const std::string& target) {
  command.replace(command.find('S'), 1, source);
  command.replace(command.find('T'), 1, target);
  return command;
}

// A shell opens the redirection's target and an external program writes
// through the descriptor: dash starts it with vfork, bash with fork or,
// for a lone command, exec. The target held older bytes. The object holds
// exactly what was written, read from outside and by a later program (the
// size in the shared metadata store must be the program's). dash used to
// leave the object empty: its own truncation ran at its close, after the
// program's upload; and the group's "ab" was never uploaded before the
// vfork, so the program wrote behind the old bytes instead.
TEST_P(S3ClientFSPreload, ShellRedirectionOfAnExternalProgramKeepsItsWrites) {
  const std::string source = Pattern(3000, 5);
  Put("redir/src", source);
  const struct {
    const char* name;
    const char* command;  // S: the source, T: the target
    std::string expected;
  } cases[] = {
      {"head", "head -c 10 S > T", source.substr(0, 10)},
      {"cat", "cat S > T", source},
      {"append", "cat S >> T", "kept\n" + source},
      {"group", "{ printf ab; head -c 10 S; } > T", "ab" + source.substr(0, 10)},
  };
  for (const char* shell : {"sh", "bash"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell) + " " + c.command);
      const std::string key = std::string("redir/") + shell + "-" + c.name;
      const std::string target = "/tavo/s3/" + bucket_ + "/" + key;
      Put(key, "kept\n");
      const std::string command = WithPaths(c.command, "/tavo/s3/" + bucket_ + "/redir/src", target);
      EXPECT_EQ(Run("timeout 60 " + std::string(shell) + " -c '" + command + "' 2>&1"), "");
      EXPECT_TRUE(GetBody(key) == c.expected) << GetBody(key).size() << " bytes";
      const std::string read = Run("cat '" + target + "'");
      EXPECT_TRUE(read == c.expected) << "under preload: " << read.size() << " bytes: " << read.substr(0, 40);
    }
  }
}

// Another client made the object after this machine listed its folder:
// the stored listing still says the name is absent. An open that keeps
// what is there (>>, O_CREAT without O_TRUNC) must not take it for a new
// file, which would replace the object with the new bytes alone.
TEST_P(S3ClientFSPreload, AppendAfterAnotherClientMadeTheObjectKeepsItsBytes) {
  Put("listed/other", "x");
  EXPECT_EQ(Run("ls " + Uri("listed/")), "other\n");
  Put("listed/log", "kept\n");
  EXPECT_EQ(Run("sh -c 'printf more >> " + Uri("listed/log") + "' 2>&1"), "");
  EXPECT_EQ(GetBody("listed/log"), "kept\nmore");
  Put("listed/data", "0123456789");
  EXPECT_EQ(Run("python3 -c \"import os; fd = os.open('" + Uri("listed/data") +
                "', os.O_WRONLY | os.O_CREAT); os.pwrite(fd, b'ab', 2); os.close(fd)\" 2>&1"),
            "");
  EXPECT_EQ(GetBody("listed/data"), "01ab456789");
}

// The shell writes again after the program it started wrote through the
// same descriptor. The program's re-open took the file over; once it has
// ended, the shell's handle is its own again and goes on behind the
// program's bytes, as with a shared offset. Two rounds: the second program
// takes the file over again from the shell that got it back.
TEST_P(S3ClientFSPreload, ShellWritesAgainAfterTheProgramItStarted) {
  const std::string source = Pattern(100, 6);
  Put("again/src", source);
  const struct {
    const char* name;
    const char* command;  // S: the source, T: the target
    std::string expected;
  } cases[] = {
      {"once", "{ printf ab; head -c 10 S; printf cd; } > T", "ab" + source.substr(0, 10) + "cd"},
      {"twice", "s=S; { printf ab; head -c 10 $s; printf cd; head -c 5 $s; printf ef; } > T",
       "ab" + source.substr(0, 10) + "cd" + source.substr(0, 5) + "ef"},
  };
  for (const char* shell : {"sh", "bash"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell) + " " + c.command);
      const std::string key = std::string("again/") + shell + "-" + c.name;
      const std::string target = "/tavo/s3/" + bucket_ + "/" + key;
      const std::string command = WithPaths(c.command, "/tavo/s3/" + bucket_ + "/again/src", target);
      EXPECT_EQ(Run("timeout 60 " + std::string(shell) + " -c '" + command + "' 2>&1"), "");
      EXPECT_TRUE(GetBody(key) == c.expected) << GetBody(key).size() << " bytes";
      EXPECT_TRUE(Run("cat '" + target + "'") == c.expected) << "read back under preload";
    }
  }
}

TAVO_S3_SERVERS(S3ClientFSPreload);

struct NoSleepHooks : RetryHooks {
  void Sleep(int) override {}
  void Log(const char*) override {}
};

// The file system called in process, over a store of the test's own.
class S3ClientFSDirect : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    cache_ = std::make_unique<S3CachedMetadata>("", 0, store_db_.store.get());
    fs_ = std::make_unique<S3ClientFS>(cache_.get());
  }
  void TearDown() override {
    if (fs_) fs_->Shutdown(false);
    fs_.reset();
    cache_.reset();
    if (proxy_) proxy_->Clear();
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }

  sptest::TestStore store_db_;
  std::unique_ptr<S3CachedMetadata> cache_;
  std::unique_ptr<S3ClientFS> fs_;
};

TEST_P(S3ClientFSDirect, VersionTagIsStableAndNamesTheObject) {
  Put("v", "version one");
  Put("w", "version one");
  RemoteClientFS::VersionTag first = fs_->GetVersionTag(Uri("v").c_str());
  ASSERT_EQ(first.error, 0);
  EXPECT_EQ(first.text.size(), 44u);
  EXPECT_EQ(fs_->GetVersionTag(Uri("v").c_str()).text, first.text);
  RemoteClientFS::VersionTag other = fs_->GetVersionTag(Uri("w").c_str());
  EXPECT_EQ(other.text.size(), 44u);
  EXPECT_NE(other.text, first.text);
  EXPECT_EQ(fs_->GetVersionTag(Uri("nothing").c_str()).error, ENOENT);
}

// A server-side copy needs one access key at both ends; across regions
// it also needs a source that one cross-region copy can carry (7500 parts
// of 256 MiB). Any other pair answers EXDEV, so that mv copies by itself.
TEST_P(S3ClientFSDirect, CopyAcrossRegionsOnlyForSourcesThatFit) {
  TAVO_SKIP_ON("rgw", "the gateway serves one region");
  const std::string far = bucket_ + "-eu", foreign = bucket_ + "-other";
  ASSERT_TRUE(Client([](s3::S3ClientConfig& c) { c.region = "eu-west-1"; })->CreateBucket(far).ok());
  PairThroughProxy(far, "region = eu-west-1\n");
  ASSERT_TRUE(client_->CreateBucket(foreign).ok());
  PairThroughProxy(foreign, "", "AKIDOTHERACCOUNT0000");
  const auto regionOf = [&](const std::string& bucket) {
    return GetClient<S3Client>(manager_, "s3://" + bucket + "/k", true)->credentials.region;
  };
  ASSERT_NE(regionOf(far), regionOf(bucket_)) << "the premise: two regions";
  const auto Far = [&](const std::string& key) { return "s3://" + far + "/" + key; };

  Put("small", "small data");
  // Sizes no test uploads: the file system's own records hold them.
  for (const auto& [key, size] : {std::pair<std::string, uint64_t>{"fits", S3ClientFS::kCrossRegionCopyLimit - 1},
                                  {"too-big", S3ClientFS::kCrossRegionCopyLimit}})
    (void)cache_->map.AddFileEntry(cache_->map.NextCacheTransId(),
                                   CloudList::MakeTransportRecord(CloudList::kFile, Uri(key), "", "", size, 0),
                                   nullptr, kOriginLocal);
  const struct {
    const char* what;
    std::string from, to;
    bool onTheServer;
  } cases[] = {
      {"same bucket", Uri("small"), Uri("copy"), true},
      {"other region, small", Uri("small"), Far("small"), true},
      {"other region, the largest that fits", Uri("fits"), Far("fits"), true},
      {"other region, one byte more", Uri("too-big"), Far("too-big"), false},
      {"other region, no source: the copy says so", Uri("missing"), Far("missing"), true},
      {"other account", Uri("small"), "s3://" + foreign + "/small", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_->CanCopyBetween(c.from.c_str(), c.to.c_str()), c.onTheServer) << c.what;

  // The copy follows the answer: the small file lands in the other
  // region's bucket, the big one is refused before any request.
  EXPECT_EQ(fs_->copyFile(Uri("small"), Far("small"), -2), 0) << errno;
  s3::GetObjectRequest get;
  get.bucket = far;
  get.key = "small";
  auto copied = client_->GetObject(get);
  ASSERT_TRUE(copied.ok()) << copied.error().Describe();
  EXPECT_EQ(copied.value().body, "small data");
  proxy_->ClearRequestLog();
  errno = 0;
  EXPECT_EQ(fs_->copyFile(Uri("too-big"), Far("too-big"), -2), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(Requests().size(), 0u);
}

// A failed immediate create used to leave a file record for an object
// that was never written, so stat and ls showed a file that is not there.
TEST_P(S3ClientFSDirect, FailedImmediateCreateLeavesNoRecord) {
  NoSleepHooks hooks;  // the create's long retry budget, without its waits
  SetDefaultRetryHooksForTesting(&hooks);
  proxy_->Inject(R"({"kind":"status","status":403,"count":-1,"method":"PUT"})");
  errno = 0;
  EXPECT_EQ(fs_->open(Uri("made").c_str(), O_RDONLY | O_CREAT, 0644), nullptr);
  EXPECT_EQ(errno, EACCES);
  SetDefaultRetryHooksForTesting(nullptr);
  proxy_->Clear();
  struct stat st;
  EXPECT_EQ(fs_->stat(Uri("made").c_str(), &st, false, nullptr), -1);
}

// A folder the bucket refuses to list used to read as empty, so rm -r
// and copies went on as if there was nothing in it.
TEST_P(S3ClientFSDirect, UnreadableFolderIsAnError) {
  Put("locked/f", "x");
  proxy_->Inject(R"({"kind":"status","status":403,"count":-1,"method":"GET","query":"list-type"})");
  DirEntryList entries;
  errno = 0;
  EXPECT_EQ(fs_->readDir(Uri("locked/").c_str(), &entries, 0), -1);
  EXPECT_EQ(errno, EACCES);
  proxy_->Clear();
  EXPECT_EQ(fs_->readDir(Uri("locked/").c_str(), &entries, 0), 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->name, "f");
}

TEST_P(S3ClientFSDirect, OpenErrorsAndStatOfNewFile) {
  Put("dir/f", "abc");
  struct {
    std::string path;
    int flags;
    int error;
  } cases[] = {
      {Uri("dir/"), O_RDONLY, EISDIR},
      {Uri("dir"), O_RDONLY, EISDIR},
      {Uri("dir"), O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {"s3://" + bucket_, O_RDONLY, EISDIR},
      {Uri("dir/f"), O_RDONLY | O_DIRECTORY, ENOTDIR},
      {Uri("dir/f"), O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {Uri("dir/none"), O_RDONLY, ENOENT},
      {Uri("dir/none"), O_WRONLY, ENOENT},
      {Uri("dir/" + std::string(1025, 'n')), O_RDONLY, ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(fs_->open(c.path.c_str(), c.flags, 0644), nullptr) << c.path.substr(0, 40) << " " << c.flags;
    EXPECT_EQ(errno, c.error) << c.path.substr(0, 40) << " " << c.flags;
  }
  // stat holds a key to the bucket's limits as open does: a piece longer
  // than a directory entry holds, or a key longer than the path limit.
  std::string deep;
  while (deep.size() <= 1100) deep += "abcdefghi/";
  for (const std::string& key : {"dir/" + std::string(256, 'n'), deep + "f"}) {
    struct stat st;
    errno = 0;
    EXPECT_EQ(fs_->stat(Uri(key).c_str(), &st, false, nullptr), -1) << key.size();
    EXPECT_EQ(errno, ENAMETOOLONG) << key.size();
  }
  // A piece of 255 bytes fits: the answer is the lookup's.
  struct stat fits;
  EXPECT_EQ(fs_->stat(Uri("dir/" + std::string(255, 'n')).c_str(), &fits, false, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  // A write open of a new name writes nothing yet, but the name is there.
  std::unique_ptr<ClientFile> file = fs_->open(Uri("dir/new").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_NE(file, nullptr);
  struct stat st;
  EXPECT_EQ(fs_->stat(Uri("dir/new").c_str(), &st, false, nullptr), 0);
  EXPECT_EQ(file->close(), 0);
  errno = 0;
  EXPECT_EQ(fs_->creat(Uri("dir/c").c_str(), O_RDWR, 0644), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

// A name that is not UTF-8 used to open, take its writes and close with
// success; the server then refused the upload and the file was lost. Now
// open, mkdir and rename refuse it with EILSEQ before any request is sent.
TEST_P(S3ClientFSDirect, NamesThatAreNotUtf8AreRefusedBeforeAnyRequest) {
  // A UTF-8 name is stored as ever (and the bucket's client is made).
  std::unique_ptr<ClientFile> file =
      fs_->open(Uri("caf\xc3\xa9").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC, 0644);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->write("data", 4), 4);
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(GetBody("caf\xc3\xa9"), "data");

  const std::string bad = Uri("caf\xe9");
  struct {
    const char* what;
    std::function<bool()> refused;
  } cases[] = {
      {"create", [&] { return fs_->open(bad.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) == nullptr; }},
      {"read", [&] { return fs_->open(bad.c_str(), O_RDONLY, 0) == nullptr; }},
      {"create in a folder that is not UTF-8",
       [&] { return fs_->open(Uri("d\xff/f").c_str(), O_WRONLY | O_CREAT, 0644) == nullptr; }},
      {"mkdir", [&] { return fs_->mkdir(Uri("dir\xc0\xaf").c_str(), 0755) == -1; }},
      {"rename onto", [&] { return fs_->rename(Uri("caf\xc3\xa9").c_str(), bad.c_str(), false) == -1; }},
      {"rename from", [&] { return fs_->rename(bad.c_str(), Uri("other").c_str(), false) == -1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proxy_->ClearRequestLog();
    errno = 0;
    EXPECT_TRUE(c.refused());
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(Requests().size(), 0u) << Requests().dump();
  }
  EXPECT_EQ(GetBody("caf\xc3\xa9"), "data") << "the refused rename left its source";
}

// An open whose lookup failed (the server refused or broke off the
// listing) used to answer ENOENT, so programs took an existing file for a
// missing one, and a creating open truncated it; it answers the lookup's
// own error now and leaves the object as it was.
TEST_P(S3ClientFSDirect, FailedLookupOfAnOpenIsNotAbsence) {
  NoSleepHooks hooks;
  SetDefaultRetryHooksForTesting(&hooks);
  struct {
    const char* fault;
    int flags;
    int error;
  } cases[] = {
      {R"({"kind":"status","status":403,"count":-1})", O_RDONLY, EACCES},
      {R"({"kind":"status","status":403,"count":-1})", O_WRONLY, EACCES},
      {R"({"kind":"status","status":503,"count":-1})", O_RDONLY, EIO},
      // An append that took the failure for absence truncated the object.
      {R"({"kind":"status","status":503,"count":-1})", O_WRONLY | O_CREAT | O_APPEND, EIO},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " flags " + std::to_string(c.flags));
    const std::string key = "present-" + std::to_string(n++);
    Put(key, "here");
    proxy_->Inject(c.fault);
    errno = 0;
    EXPECT_EQ(fs_->open(Uri(key).c_str(), c.flags, 0), nullptr);
    EXPECT_EQ(errno, c.error);
    proxy_->Clear();
    EXPECT_EQ(GetBody(key), "here");
  }
  SetDefaultRetryHooksForTesting(nullptr);
  std::unique_ptr<ClientFile> file = fs_->open(Uri("present-0").c_str(), O_RDONLY, 0);
  EXPECT_NE(file, nullptr) << "once the server answers, the name is found";
}

// Without POSIX handling chmod has nothing to change; the bucket root
// itself never changes.
TEST_P(S3ClientFSDirect, AttributeChangesWithoutPosix) {
  Put("f", "x");
  NFSSetAttrib mode;
  mode.mode = 0600;
  errno = 0;
  EXPECT_FALSE(fs_->setAttr(Uri("f").c_str(), mode));
  EXPECT_EQ(errno, EOPNOTSUPP);
  NFSSetAttrib times;
  times.mtimeSeconds = 1000;
  EXPECT_FALSE(fs_->setAttr(("s3://" + bucket_).c_str(), times));
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(fs_->readlink(Uri("f").c_str(), nullptr), "");
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_FALSE(fs_->AttributeWorkerStarted());
}

TEST_P(S3ClientFSDirect, DeleteCacheVariableWipesTheStore) {
  Put("kept", "x");
  struct stat st;
  ASSERT_EQ(fs_->stat(Uri("kept").c_str(), &st, false, nullptr), 0);
  proxy_->ClearRequestLog();
  ASSERT_EQ(fs_->stat(Uri("kept").c_str(), &st, false, nullptr), 0);
  EXPECT_EQ(Requests().size(), 0u) << "answered from the store";
  SetEnv("__TAVO_DELETE_CACHE__", "", 1);
  S3ClientFS wiping(cache_.get());
  UnsetEnv("__TAVO_DELETE_CACHE__");
  EXPECT_EQ(fs_->stat(Uri("kept").c_str(), &st, false, nullptr), 0);
  EXPECT_GT(Requests().size(), 0u) << "the store was emptied";
  wiping.Shutdown(false);
}

// A forked child gets its own manager and queue and still reads; Shutdown
// may run twice.
TEST_P(S3ClientFSDirect, ForkChildAndShutdownTwice) {
  Put("f", "from the parent");
  struct stat st;
  ASSERT_EQ(fs_->stat(Uri("f").c_str(), &st, false, nullptr), 0);
  int status = sptest::InChild([&] {
    fs_->OnForkChild();
    std::unique_ptr<ClientFile> file = fs_->open(Uri("f").c_str(), O_RDONLY, 0);
    char buffer[64] = {};
    if (!file || file->read(buffer, sizeof buffer) != 15) return 1;
    (void)file->close();
    fs_->Shutdown(false);
    fs_->Shutdown(false);
    return std::string(buffer) == "from the parent" ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  fs_->Shutdown(false);
  EXPECT_EQ(fs_->stat(Uri("f").c_str(), &st, false, nullptr), 0);
}

TEST_P(S3ClientFSDirect, MkdirWritesTheDirectoryObject) {
  ASSERT_EQ(fs_->mkdir(Uri("made").c_str(), 0755), 0);
  struct stat st;
  ASSERT_EQ(fs_->stat(Uri("made").c_str(), &st, false, nullptr), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::unique_ptr<ClientFile> file = fs_->open(Uri("made/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_NE(file, nullptr) << errno;
  EXPECT_EQ(file->close(), 0);
  errno = 0;
  EXPECT_EQ(fs_->mkdir(Uri("made").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
}

// A rewrite of an object (an append, a write over its bytes, a truncation,
// an open that truncates) uploads a new object, which the server makes
// without tags and with a private ACL: the object lost its tags and its
// public grants. They are read before the rewrite and written back after.
TEST_P(S3ClientFSDirect, RewritesKeepTheObjectsTagsAndAcl) {
  auto writeThrough = [this](const std::string& uri, int flags, const std::string& data, int64_t at) {
    std::unique_ptr<ClientFile> file = fs_->open(uri.c_str(), flags | O_SYNC, 0644);
    if (!file) return false;
    bool wrote = at < 0 ? file->write(data.data(), data.size()) == static_cast<ssize_t>(data.size())
                        : file->pwrite(data.data(), data.size(), at) == static_cast<ssize_t>(data.size());
    return file->close() == 0 && wrote;
  };
  const struct {
    const char* name;
    std::function<bool(const std::string&)> rewrite;
    const char* body;
  } cases[] = {
      {"append", [&](const std::string& u) { return writeThrough(u, O_WRONLY | O_APPEND, "+tail", -1); },
       "original+tail"},
      {"overwrite", [&](const std::string& u) { return writeThrough(u, O_WRONLY, "OR", 0); }, "ORiginal"},
      {"truncate", [&](const std::string& u) { return fs_->truncate(u.c_str(), 4); }, "orig"},
      {"truncate-to-zero", [&](const std::string& u) { return fs_->truncate(u.c_str(), 0); }, ""},
      {"open-truncating", [&](const std::string& u) { return writeThrough(u, O_WRONLY | O_TRUNC, "new", -1); },
       "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("kept-") + c.name;
    Put(key, "original");
    TagAndShare(key);
    auto grantsBefore = client_->GetObjectAcl(bucket_, key);
    ASSERT_TRUE(grantsBefore.ok());
    ASSERT_TRUE(c.rewrite(Uri(key))) << errno;
    EXPECT_EQ(GetBody(key), c.body);
    auto tags = client_->GetObjectTagging(bucket_, key);
    ASSERT_TRUE(tags.ok());
    EXPECT_EQ(tags.value(), (s3::TagSet{{"colour", "blue"}}));
    auto grants = client_->GetObjectAcl(bucket_, key);
    ASSERT_TRUE(grants.ok());
    EXPECT_EQ(grants.value().grants.size(), grantsBefore.value().grants.size()) << "the public read grant too";
  }
}

// An object without tags and with its owner's private ACL has nothing a
// rewrite loses, yet every rewrite wrote its ACL back: a request per merge
// that raced other writers of the object. Only reads go now.
TEST_P(S3ClientFSDirect, RewritesOfAPlainObjectWriteNoTagsOrAcl) {
  Put("plain", "original");
  proxy_->ClearRequestLog();
  std::unique_ptr<ClientFile> file = fs_->open(Uri("plain").c_str(), O_WRONLY | O_SYNC, 0644);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->pwrite("OR", 2, 0), 2);
  ASSERT_EQ(file->close(), 0);
  ASSERT_TRUE(fs_->truncate(Uri("plain").c_str(), 4));
  EXPECT_EQ(GetBody("plain"), "ORig");
  for (const auto& r : Requests()) {
    if (r["method"] != "PUT") continue;
    const std::string query = r["query"];
    EXPECT_EQ(query.find("acl"), std::string::npos) << r.dump();
    EXPECT_EQ(query.find("tagging"), std::string::npos) << r.dump();
  }
}

TAVO_S3_SERVERS(S3ClientFSDirect);

}  // namespace
}  // namespace tavo::test
