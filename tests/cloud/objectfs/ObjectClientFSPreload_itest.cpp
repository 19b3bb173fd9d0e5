// Ordinary programs under preload on gs:// and az:// paths, against the
// loopback GCS server and azurite: copies there and back, reads at an
// offset, stat's fixed answers, a script's seek, write and truncate, trees
// made and removed (nothing left in the bucket once the program ended), tar
// into a plain bucket, mkdir's write before the program ends, mv of files
// and trees on the server, links in a POSIX bucket, and the control
// attributes through getfattr and setfattr.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
// TAVO_TEST_SHARDS 2: the cases take some 9 minutes in one process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "cloud/http/Digest.h"
#include "tests/support/AzuriteServer.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/GcsServer.h"
#include "tests/support/PreloadCloudBucket.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/UnderPreload.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kGcs = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);
const ::testing::Environment* const kAzurite = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

class ObjectFsPreload : public PreloadCloudBucketTest {
 protected:
  void SetUp() override {
    PreloadCloudBucketTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root_ = bucket_.Root();
    keys_ = [this] { return bucket_.Keys(); };
  }

  // The command line under preload, in a shell; its output, or its status
  // and output when it failed.
  std::string Run(const std::string& command) {
    return RunUnderPreload(bucket_.Environment(), "sh -c '" + command + "' 2>&1",
                           "cachehome=" + bucket_.CacheHome() + "/");
  }
  std::string R(const std::string& key = "") const { return root_ + "/" + key; }
  std::string L(const std::string& name = "") const { return local_.path() + "/" + name; }

  std::string root_;
  std::function<std::set<std::string>()> keys_;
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

// chmod, chown, touch -d, mkdir -m and tar x into a POSIX bucket: the
// program's last flush writes them out as it ends, and a later program
// with an empty metadata store of its own sees the modes, owners and
// times.
TEST_P(ObjectFsPreload, AttributesInAPosixBucketReachAFreshProcess) {
  PreloadCloudBucket posix;
  posix.Make(GetParam(), true);
  if (HasFatalFailure()) return;
  ASSERT_EQ(RunCommand("mkdir " + L("src") + " && cd " + L("src") + " && printf a > a && printf b > b" +
                       " && chmod 0640 a && chmod 0711 b && touch -d @981173106 a b && tar cf " + L("t.tar") +
                       " a b && echo packed"),
            "packed\n");
  const std::string ids = std::to_string(getuid()) + " " + std::to_string(getgid());
  const std::string r = posix.Root() + "/";
  EXPECT_EQ(RunUnderPreload(posix.Environment(),
                            "sh -c 'mkdir -m 0750 " + r + "d && printf x > " + r + "f && chmod 0604 " + r +
                                "f && chown " + std::to_string(getuid()) + ":" + std::to_string(getgid()) + " " + r +
                                "f && touch -d @1000000000 " + r + "f && mkdir " + r + "t && tar xf " + L("t.tar") +
                                " -C " + r + "t && echo done' 2>&1",
                            "cachehome=" + posix.CacheHome() + "/"),
            "done\n");
  // The folder in a run of its own: in one process, a stat of a folder at
  // the root before the files beside it still leaves those files unknown
  // (ENOENT), a fault of the lookup that is not this test's.
  TempDir freshStore;
  EXPECT_EQ(RunUnderPreload(posix.Environment(),
                            "stat -c \"%n %a %u %g %Y\" " + r + "f " + r + "t/a " + r + "t/b 2>&1",
                            "cachehome=" + freshStore.path() + "/"),
            r + "f 604 " + ids + " 1000000000\n" + r + "t/a 640 " + ids + " 981173106\n" + r + "t/b 711 " + ids +
                " 981173106\n");
  EXPECT_EQ(RunUnderPreload(posix.Environment(), "stat -c \"%n %a %u %g\" " + r + "d 2>&1",
                            "cachehome=" + freshStore.path() + "/"),
            r + "d 750 " + ids + "\n");
}

// mkdir returns before its marker object is written; the write used to
// be dropped when the program ended first.
TEST_P(ObjectFsPreload, MkdirReachesTheBucketBeforeTheProgramEnds) {
  EXPECT_EQ(Run("ls " + R() + " && mkdir " + R("m") + " && echo made"), "made\n");
  EXPECT_EQ(Run("mkdir " + R("n") + " && echo made"), "made\n");
  EXPECT_EQ(keys_(), (std::set<std::string>{"m/", "n/"}));
}

// mv of a file stays on the server (no read of its bytes), and a tree of
// three folders and ten files goes there and back; nothing is left under
// the old names.
TEST_P(ObjectFsPreload, MvOfFilesAndTreesStaysOnTheServer) {
  ASSERT_EQ(RunCommand("head -c 16777216 /dev/urandom > " + L("big") + " && echo made"), "made\n");
  EXPECT_EQ(Run("cp " + L("big") + " " + R("a") + " && echo copied"), "copied\n");
  const int reads = bucket_.DataReads();
  EXPECT_EQ(Run("mv " + R("a") + " " + R("b") + " && echo moved"), "moved\n");
  EXPECT_EQ(bucket_.DataReads(), reads) << "the bytes stayed on the server";
  EXPECT_EQ(keys_(), std::set<std::string>{"b"});
  EXPECT_EQ(Run("cmp " + L("big") + " " + R("b") + " && echo same"), "same\n");

  EXPECT_EQ(Run("mkdir -p " + R("t/a") + " " + R("t/b") + " && for f in 1 2 3 4; do echo $f > " + R("t/$f") +
                "; done && for d in a b; do for f in 1 2 3; do echo $d$f > " + R("t/$d/$f") +
                "; done; done && mv " + R("t") + " " + R("n") + " && ls -R " + R("n") + " | wc -l && cat " +
                R("n/b/3")),
            "17\nb3\n");
  std::set<std::string> keys = keys_();
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const std::string& k) { return k.rfind("t/", 0) == 0; }), 0);
  EXPECT_EQ(Run("mv " + R("n") + " " + R("t") + " && cat " + R("t/a/1") + " " + R("t/4") + " && ls " + R()),
            "a1\n4\nb\nt\n");
  keys = keys_();
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const std::string& k) { return k.rfind("n/", 0) == 0; }), 0);
}

// A tree of ten folders of a hundred files, each entry with a mode, owner
// and time of its own, unpacked by tar into a POSIX bucket, moved away and
// back by two programs: a third, over an empty store, finds the same
// 1,011 entries (the tree's folder too) with the same attributes. Owners
// other than the caller's only where the test may give files away.
TEST_P(ObjectFsPreload, AThousandFileTreeMovesAndBackKeepingItsAttributes) {
  bucket_.MakePosix();
  const bool root = geteuid() == 0;
  WriteFileText(L("make.py"), "import os, sys\n"
                              "top, root = sys.argv[1], sys.argv[2] == '1'\n"
                              "def own(path, n):\n"
                              "    if root: os.lchown(path, 2000 + n % 37, 3000 + n % 11)\n"
                              "for d in range(10):\n"
                              "    folder = os.path.join(top, 'd%d' % d)\n"
                              "    os.makedirs(folder)\n"
                              "    for f in range(100):\n"
                              "        n = d * 100 + f\n"
                              "        path = os.path.join(folder, 'f%02d' % f)\n"
                              "        open(path, 'w').write(str(n))\n"
                              "        os.chmod(path, 0o400 | n % 0o400)\n"
                              "        own(path, n)\n"
                              "        os.utime(path, (1000000000 + n * 3607, 1000000000 + n * 3607))\n"
                              "    os.chmod(folder, 0o700 | d)\n"
                              "    own(folder, 1000 + d)\n"
                              "    os.utime(folder, (900000000 + d * 86401, 900000000 + d * 86401))\n"
                              "os.chmod(top, 0o751)\n"
                              "os.utime(top, (800000000, 800000000))\n");
  // Every entry below the folder and the folder itself: name, mode,
  // owner, group and time, sorted.
  WriteFileText(L("walk.py"), "import os, sys\n"
                              "top, lines = sys.argv[1], []\n"
                              "def entry(path):\n"
                              "    st = os.lstat(path)\n"
                              "    lines.append('%s %o %d %d %d' % (os.path.relpath(path, top), st.st_mode & 0o7777,\n"
                              "                                   st.st_uid, st.st_gid, int(st.st_mtime)))\n"
                              "entry(top)\n"
                              "for folder, dirs, files in os.walk(top):\n"
                              "    for name in dirs + files: entry(os.path.join(folder, name))\n"
                              "print(len(lines))\n"
                              "print('\\n'.join(sorted(lines)))\n");
  ASSERT_EQ(RunCommand("mkdir " + L("src") + " && python3 " + L("make.py") + " " + L("src/tree") + " " +
                       (root ? "1" : "0") + " && tar cf " + L("tree.tar") + " -C " + L("src") + " tree && echo made"),
            "made\n");
  const std::string expected = RunCommand("python3 " + L("walk.py") + " " + L("src/tree"));
  ASSERT_EQ(expected.substr(0, 5), "1011\n");
  EXPECT_EQ(Run("tar xpf " + L("tree.tar") + " -C " + R() + " && echo unpacked"), "unpacked\n");
  EXPECT_EQ(Run("mv " + R("tree") + " " + R("away") + " && echo moved"), "moved\n");
  EXPECT_EQ(Run("mv " + R("away") + " " + R("tree") + " && echo back"), "back\n");
  const std::set<std::string> keys = keys_();
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const std::string& k) { return k.rfind("away", 0) == 0; }), 0);
  TempDir freshStore;
  EXPECT_EQ(RunUnderPreload(bucket_.Environment(), "python3 " + L("walk.py") + " " + R("tree") + " 2>&1",
                            "cachehome=" + freshStore.path() + "/"),
            expected);
}

// Links in a bucket with POSIX attributes, read back by a process with an
// empty store: symbolic links (relative, absolute, dangling, a target of
// 900 bytes), a hard link of a file and of a link; the hard link keeps
// the data once the original is removed.
TEST_P(ObjectFsPreload, LinksReadBackInAPosixBucket) {
  bucket_.MakePosix();
  const std::string longTarget = std::string(900, 'l');
  EXPECT_EQ(Run("printf data > " + R("f") + " && ln -s f " + R("rel") + " && ln -s " + R("f") + " " + R("abs") +
                " && ln -s nowhere " + R("dangling") + " && ln -s " + longTarget + " " + R("long") + " && ln " +
                R("f") + " " + R("hard") + " && ln " + R("rel") + " " + R("hardrel") + " && cat " + R("rel") + " " +
                R("hard") + " && echo"),
            "datadata\n");
  TempDir freshStore;
  const auto fresh = [&](const std::string& command) {
    return RunUnderPreload(bucket_.Environment(), "sh -c '" + command + "' 2>&1", "cachehome=" + freshStore.path() + "/");
  };
  EXPECT_EQ(fresh("for l in rel abs dangling hardrel; do readlink " + R("$l") + "; done; readlink " + R("long") +
                  " | wc -c; cat " + R("abs") + " " + R("hardrel") + "; echo; stat -c %h " + R("f")),
            "f\n" + bucket_.TavoRoot() + "/f\nnowhere\nf\n901\ndatadata\n2\n");
  EXPECT_EQ(Run("rm " + R("f") + " && cat " + R("hard")), "data");
  TempDir freshStore2;
  EXPECT_EQ(RunUnderPreload(bucket_.Environment(), "sh -c 'cat " + R("hard") + "; ls " + R("f") + "' 2>&1",
                            "cachehome=" + freshStore2.path() + "/"),
            "status 2: datals: cannot access '" + R("f") + "': No such file or directory\n");
}

// A child forked after its parent used the bucket goes on with it: it
// reads what the parent wrote and writes a file of its own, which the
// parent reads once the child ended.
TEST_P(ObjectFsPreload, AForkedChildGoesOnWithTheBucket) {
  WriteFileText(L("fork.py"), "import os, sys\n"
                              "open(sys.argv[1] + 'parent', 'w').write('p')\n"
                              "os.listdir(sys.argv[1])\n"
                              "pid = os.fork()\n"
                              "if pid == 0:\n"
                              "    print(open(sys.argv[1] + 'parent').read(), flush=True)\n"
                              "    open(sys.argv[1] + 'child', 'w').write('c')\n"
                              "    sys.exit(0)\n"
                              "os.waitpid(pid, 0)\n"
                              "print(open(sys.argv[1] + 'child').read())\n");
  EXPECT_EQ(Run("python3 " + L("fork.py") + " " + R()), "p\nc\n");
  EXPECT_EQ(keys_(), (std::set<std::string>{"child", "parent"}));
}

// Nothing listens where the server was: a program's stat, listing and
// read fail rather than wait on; the clients' stall time and retries
// bound how long they try.
TEST_P(ObjectFsPreload, AStoppedServerFailsSoon) {
  EXPECT_EQ(Run("printf x > " + R("f") + " && cat " + R("f")), "x");
  const std::string gone = " " + std::string(bucket_.OriginVariable()) + "=http://127.0.0.1:" +
                           std::to_string(FreePort());
  TempDir freshStore;  // nothing the first program learnt answers for the server
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunUnderPreload(bucket_.Environment() + gone,
                            "sh -c 'stat " + R("f") + " || echo failed; ls " + R() + " || echo failed; cat " + R("f") +
                                " || echo failed' 2>/dev/null",
                            "cachehome=" + freshStore.path() + "/"),
            "failed\nfailed\nfailed\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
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

TAVO_OBJECT_CLOUDS(ObjectFsPreload);

// The copy requests (Copy Blob, Put Blob From URL) in the proxy's log.
int CopyRequests(const std::string& requestLog) {
  int copies = 0;
  for (size_t at = requestLog.find("\"x-ms-copy-source\""); at != std::string::npos;
       at = requestLog.find("\"x-ms-copy-source\"", at + 1))
    ++copies;
  return copies;
}

// Copy Blob reads its source with the destination's signature, so a
// rename between containers of two storage accounts fails with EXDEV
// before any copy is asked for; mv then copies the bytes itself. On an
// azurite of its own, serving two accounts, behind a proxy of its own.
TEST(ObjectFsPreloadAzure, ARenameBetweenTwoAccountsIsEXDEVAndMvCopies) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  const std::string one = "tavoone", two = "tavotwo";
  const std::string keyOne = http::Base64Encode("tavo's first test account, on azurite only");
  const std::string keyTwo = http::Base64Encode("tavo's second test account, on azurite only");
  AzuriteServer server;
  std::string why;
  if (!server.Start(&why, false, one + ":" + keyOne + ";" + two + ":" + keyTwo)) GTEST_SKIP() << "azurite: " << why;
  FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(server.port(), &why)) << why;
  az::AzBlobClient first(server.ClientConfig(one, keyOne)), second(server.ClientConfig(two, keyTwo));
  ASSERT_TRUE(first.CreateContainer("cont").ok());
  ASSERT_TRUE(second.CreateContainer("cont").ok());
  az::PutBlobRequest put;
  put.container = "cont";
  put.blob = "x";
  put.body = std::make_shared<http::StringBody>("moved bytes");
  ASSERT_TRUE(first.PutBlob(put).ok());

  CredentialStoreFixture store;
  const auto expiry = std::chrono::system_clock::now() + std::chrono::hours(2);
  store.PairSas(one, "cont", "1700000000", AccountSas(one, keyOne, expiry));
  store.PairSas(two, "cont", "1700000000", AccountSas(two, keyTwo, expiry));
  TempDir cacheHome;
  const std::string environment = std::string(az::kEndpointOverrideEnv) + "='" + proxy.endpoint() +
                                  "' TAVO_CREDENTIALS='" + store.StoreFolder() + "' XDG_CACHE_HOME='" +
                                  cacheHome.path() + "'";
  const auto run = [&](const std::string& command) {
    return RunUnderPreload(environment, "sh -c '" + command + "' 2>&1", "cachehome=" + cacheHome.path() + "/");
  };
  const std::string from = "az://" + one + "/cont/x", to = "az://" + two + "/cont/y";
  proxy.ClearRequestLog();
  EXPECT_EQ(run("python3 -c \"import errno, os, sys\ntry:\n    os.rename(sys.argv[1], sys.argv[2])\n"
                "except OSError as e:\n    print(errno.errorcode[e.errno])\" " +
                from + " " + to),
            "EXDEV\n");
  EXPECT_EQ(CopyRequests(proxy.RequestLog()), 0) << proxy.RequestLog();
  EXPECT_TRUE(first.GetBlobProperties("cont", "x").ok()) << "the source stays";
  EXPECT_FALSE(second.GetBlobProperties("cont", "y").ok());

  // A plain container keeps no times: mv says so, and goes on.
  EXPECT_EQ(run("mv " + from + " " + to + " 2>/dev/null && cat " + to), "moved bytes");
  EXPECT_EQ(CopyRequests(proxy.RequestLog()), 0) << "mv copied the bytes, not the server";
  EXPECT_FALSE(first.GetBlobProperties("cont", "x").ok()) << "the source went";
  az::GetBlobRequest get;
  get.container = "cont";
  get.blob = "y";
  auto moved = second.GetBlob(get);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.value().body, "moved bytes");
}

}  // namespace
}  // namespace tavo::test
