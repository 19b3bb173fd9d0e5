// Programs that work through many S3 objects under preload, on the S3 test
// servers through the fault proxy: the next objects are already open when
// the program opens them ("IFP: yes cf" at log level 1), and every byte the
// program reads is exact, also through 503 bursts and resets.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/S3PreloadTest.h"
#include "tests/support/S3Servers.h"
#include "tests/support/S3TestEnvironment.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ReadAheadPreload : public S3PreloadTest {
 protected:
  // Runs the command with the log at level 1 into the scratch log file;
  // answers the command's output.
  std::string RunLogged(const std::string& command, const std::string& options = "") {
    return RunUnderPreload("TAVO_LOG=diag TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" +
                               cacheHome_.path() + "'",
                           command + " 2>'" + Log() + "'", "cachehome=" + cacheHome_.path() + "/ " + options);
  }
  std::string Log() { return scratch_ / "log"; }
  std::string LogText() { return ReadFileText(Log()); }
  std::string Uri(const std::string& key) { return "s3://" + bucket_ + "/" + key; }
  std::string Sha(const std::string& path) { return RunCommand("sha256sum < '" + path + "' | cut -c1-64"); }
  std::string ShaOf(const std::string& data) {
    WriteFileText(scratch_ / "expected", data);
    return Sha(scratch_ / "expected");
  }
  std::string Python(const std::string& program) {
    WriteFileText(scratch_ / "prog.py", program);
    return RunLogged("python3 '" + (scratch_ / "prog.py") + "'");
  }

  TempDir scratch_;
};

TEST_P(ReadAheadPreload, CatOfThreeObjectsFindsThemOpenAhead) {
  std::string all;
  for (int i = 1; i <= 3; ++i) {
    std::string data = Pattern(100000 + i, i);
    Put(std::to_string(i), data);
    all += data;
  }
  RunLogged("cat " + Uri("1") + " " + Uri("2") + " " + Uri("3") + " > '" + (scratch_ / "out") + "'");
  EXPECT_EQ(Sha(scratch_ / "out"), ShaOf(all));
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(Count(LogText(), "[" + Uri(std::to_string(i)) + "] IFP: yes cf"), 1) << LogText();

  RunLogged("cat " + Uri("1") + " " + Uri("2") + " > /dev/null");
  EXPECT_EQ(Count(LogText(), "IFP: yes cf"), 0);
  EXPECT_EQ(Count(LogText(), Uri("1") + "] IFP: no cf") + Count(LogText(), Uri("2") + "] IFP: no cf"), 2);

  // With read-ahead off the opens never ask.
  RunLogged("cat " + Uri("1") + " " + Uri("2") + " " + Uri("3") + " > /dev/null", "-fileprefetch");
  EXPECT_EQ(Count(LogText(), "IFP:"), 0) << LogText();
}

TEST_P(ReadAheadPreload, FileSetControlAndItsBadValues) {
  for (int i = 1; i <= 3; ++i) Put(std::to_string(i), Pattern(5000, i));
  const std::string program = R"(import os, errno
def ctl(name, value):
    try:
        os.setxattr('s3://BUCKET/1', 'user.tavo.ml.%d.%s' % (os.getpid(), name), value)
        return 0
    except OSError as e:
        return e.errno
print(ctl('fileset', b'SET'))
for k in ('1', '2', '3'):
    with open('s3://BUCKET/' + k, 'rb') as f:
        f.read()
print(ctl('thread_count', b'abc'), ctl('thread_count', b'99999999999'), ctl('bogus', b'1'), ctl('thread_count', b'3'))
try:
    os.setxattr('s3://BUCKET/1', 'user.tavo.ml.x.disable', b'1')
except OSError as e:
    print(e.errno == errno.EINVAL)
)";
  auto run = [&](const std::string& set) {
    std::string text = program;
    text.replace(text.find("SET"), 3, set);
    for (size_t at; (at = text.find("BUCKET")) != std::string::npos;) text.replace(at, 6, bucket_);
    return Python(text);
  };
  EXPECT_EQ(run(Uri("1") + ">" + Uri("2") + ">" + Uri("3") + ">"), "0\n22 22 22 0\nTrue\n");
  EXPECT_EQ(Count(LogText(), "IFP: yes cf"), 3) << LogText();
  EXPECT_EQ(run(Uri("1") + ">" + Uri("2") + ">" + Uri("3")), "0\n22 22 22 0\nTrue\n");
  EXPECT_EQ(Count(LogText(), "IFP: yes cf"), 2) << LogText();
}

TEST_P(ReadAheadPreload, RsyncFilesFromCopiesInListOrder) {
  Put("src/x", Pattern(7000, 1));
  Put("src/d/y", Pattern(9000, 2));
  Put("src/z", Pattern(100, 3));
  WriteFileText(scratch_ / "L", "x\nd/y\n");
  const std::string dst = scratch_ / "dst";
  RunLogged("rsync -a --files-from='" + (scratch_ / "L") + "' /tavo/s3/" + bucket_ + "/src '" + dst + "'");
  EXPECT_EQ(Sha(dst + "/x"), ShaOf(Pattern(7000, 1)));
  EXPECT_EQ(Sha(dst + "/d/y"), ShaOf(Pattern(9000, 2)));
  EXPECT_EQ(RunCommand("test -e '" + dst + "/z' || echo absent"), "absent\n");
  const std::string log = LogText();
  size_t x = log.find("Prefetching: " + Uri("src/x")), y = log.find("Prefetching: " + Uri("src/d/y"));
  EXPECT_NE(x, std::string::npos) << log;
  EXPECT_NE(y, std::string::npos);
  EXPECT_LT(x, y);
  EXPECT_GE(Count(log, "IFP: yes cf"), 2);
}

TEST_P(ReadAheadPreload, TarOfAFolderHitsOnceTheOrderIsKnown) {
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; ++i) Put("tree/f" + std::to_string(1000 + i), Pattern(4096, i));
  const std::string out = scratch_ / "x";
  RunCommand("mkdir -p '" + out + "'");
  RunLogged("sh -c \"tar cf - -C /tavo/s3/" + bucket_ + " tree | tar xf - -C '" + out + "'\"");
  for (int i = 0; i < kFiles; i += 7)
    EXPECT_EQ(Sha(out + "/tree/f" + std::to_string(1000 + i)), ShaOf(Pattern(4096, i))) << i;
  EXPECT_GE(Count(LogText(), "IFP: yes cf"), kFiles - 6) << LogText().substr(0, 4000);
}

TEST_P(ReadAheadPreload, NumberedFramesHitFromTheSixth) {
  for (int i = 1; i <= 10; ++i) {
    char name[32];
    snprintf(name, sizeof name, "frames/frame%04d.exr", i);
    Put(name, Pattern(3000, i));
  }
  std::string program = R"(for i in range(1, 11):
    with open('s3://BUCKET/frames/frame%04d.exr' % i, 'rb') as f:
        f.read()
)";
  program.replace(program.find("BUCKET"), 6, bucket_);
  Python(program);
  const std::string log = LogText();
  for (int i = 1; i <= 10; ++i) {
    char name[64];
    snprintf(name, sizeof name, "frames/frame%04d.exr] IFP: yes cf", i);
    EXPECT_EQ(Count(log, name), i >= 6 ? 1 : 0) << i;
  }
}

TEST_P(ReadAheadPreload, BytesStayExactThroughFaultsWhileOpenAhead) {
  std::string all;
  for (int i = 1; i <= 3; ++i) {
    std::string data = Pattern((9u << 20) + 11 * i, 20 + i);
    Put("big" + std::to_string(i), data);
    all += data;
  }
  const std::string expected = ShaOf(all);
  for (const char* fault : {R"({"kind": "status", "status": 503, "method": "GET", "count": 4})",
                            R"({"kind": "reset", "method": "GET", "count": 3})"}) {
    proxy_->Clear();
    proxy_->Inject(fault);
    RunLogged("cat " + Uri("big1") + " " + Uri("big2") + " " + Uri("big3") + " > '" + (scratch_ / "out") + "'");
    proxy_->Clear();
    EXPECT_EQ(Sha(scratch_ / "out"), expected) << fault;
    EXPECT_EQ(Count(LogText(), "IFP: yes cf"), 3) << fault;
  }
}

TAVO_S3_SERVERS(ReadAheadPreload);

}  // namespace
}  // namespace tavo::test
