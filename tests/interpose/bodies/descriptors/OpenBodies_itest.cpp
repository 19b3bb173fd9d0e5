// open and the calls beside it, under preload in a real program, on every
// cloud when the cloud engine cannot be loaded (EIO). open, creat and readlink
// used to answer ENOENT there, the C library's own failure on the name,
// while stat, mkdir and the rest said why.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

// Each call made once through the C library itself (ctypes), printed as
// "NAME ERRNO-NAME", or "NAME ok" when it succeeded.
const char* const kCalls = R"(import ctypes, errno, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.opendir.restype = ctypes.c_void_p
path = sys.argv[1].encode()
buf = ctypes.create_string_buffer(256)
calls = [
    ("open", lambda: libc.open(path, os.O_RDONLY)),
    ("open-write", lambda: libc.open(path, os.O_WRONLY)),
    ("open-create", lambda: libc.open(path, os.O_WRONLY | os.O_CREAT, 0o644)),
    ("open-exclusive", lambda: libc.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)),
    ("creat", lambda: libc.creat(path, 0o644)),
    ("mkdir", lambda: libc.mkdir(path, 0o755)),
    ("stat", lambda: libc.stat(path, buf)),
    ("opendir", lambda: -1 if libc.opendir(path) is None else 0),
    ("readlink", lambda: libc.readlink(path, buf, 256)),
    ("access", lambda: libc.access(path, os.R_OK)),
]
for name, call in calls:
    ctypes.set_errno(0)
    failed = call() == -1
    print(name, errno.errorcode.get(ctypes.get_errno(), "?") if failed else "ok")
)";

TEST(OpenBodiesWithoutEngine, EveryCallAnswersWhyItCannot) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir home;
  WriteFileText(home.path() + "/calls.py", kCalls);
  // preload alone in a folder: the engine it loads from beside itself is missing.
  const std::string alone = home.path() + "/alone/preload.so";
  std::filesystem::create_directories(home.path() + "/alone");
  std::filesystem::copy_file(PreloadPath(), alone);
  const std::string env = "HOME='" + home.path() + "' TAVO_CREDENTIALS='" + home.path() + "/store' XDG_CACHE_HOME='" +
                          home.path() + "/cache'";
  const struct {
    std::string preload, path, answer;
  } cases[] = {
      {alone, "s3://bucket/dir/file", "EIO"},
      {alone, "gs://bucket/dir/file", "EIO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preload + " " + c.path);
    int status = -1;
    std::istringstream lines(RunCommand(env + " LD_PRELOAD='" + c.preload + "' python3 '" + home.path() +
                                            "/calls.py' '" + c.path + "' 2>/dev/null",
                                        &status));
    EXPECT_EQ(status, 0);
    int calls = 0;
    for (std::string name, answer; lines >> name >> answer; ++calls) EXPECT_EQ(answer, c.answer) << name;
    EXPECT_EQ(calls, 10) << "every call reported";
  }
}

}  // namespace

namespace {

// The shared store's files stay open for the process's life. A shell's
// "exec 7>log" is a dup2 onto a number it finds free: none of them may
// sit where a program takes its numbers, or the store's pages would go
// into the program's file.
TEST(OpenBodiesStore, TheStoresFilesAreOutOfTheProgramsNumbers) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir home, data;
  const std::string cache = home.path() + "/cache";
  WriteFileText(home.path() + "/fds.sh",
                "[ -e 'testCacheLocal://?" + data.path() + "' ] || exit 1\n"
                "for fd in /proc/$$/fd/*; do echo ${fd##*/} $(readlink $fd); done\n");
  const std::string listing =
      RunCommand("XDG_CACHE_HOME='" + cache + "' LD_PRELOAD=" + PreloadPath() + " TAVO_OPTIONS='+debugtest cachehome=" +
                 cache + "/' bash " + home.path() + "/fds.sh");
  std::istringstream lines(listing);
  int fd = -1;
  std::string target;
  int storeFiles = 0;
  while (lines >> fd >> target) {
    if (target.find("/persist/mdbx.dat") == std::string::npos) continue;
    ++storeFiles;
    EXPECT_GE(fd, 100) << target;
  }
  EXPECT_GT(storeFiles, 0) << listing;
}

}  // namespace
