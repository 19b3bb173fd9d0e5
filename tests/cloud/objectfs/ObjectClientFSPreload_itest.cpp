// Ordinary programs under preload on gs:// and az:// paths, against the
// loopback GCS server and azurite: copies there and back, reads at an
// offset, stat's fixed answers, a script's seek, write and truncate, trees
// made and removed (nothing left in the bucket once the program ended), tar
// into a plain bucket, mkdir's write before the program ends, mv of files
// and trees on the server, links in a POSIX bucket, and the control
// attributes through getfattr and setfattr.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "tests/support/AzuriteServer.h"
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

}  // namespace
}  // namespace tavo::test
