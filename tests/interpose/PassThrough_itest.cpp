// preload loaded into real programs while interception is off: every export
// must behave as the C library's function, so each program's output and
// exit status are the same with and without preload.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/TestEnv.h"

using tavo::test::FixturePath;
using tavo::test::PreloadPath;
using tavo::test::RunCommand;
using tavo::test::TempDir;

namespace {

struct Outcome {
  std::string out;
  int status;
};

// Runs a shell command line in a fresh folder, with or without preload.
Outcome RunIn(const std::string& command, const std::string& preload) {
  TempDir dir;
  Outcome run;
  std::string env = preload.empty() ? "" : "LD_PRELOAD='" + preload + "' ";
  run.out = RunCommand("cd '" + dir.path() + "' && " + env + "sh -c '" + command + "' 2>&1",
                       &run.status);
  return run;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PassThrough, ProgramsBehaveAsWithoutPreload) {
  const std::string workout = FixturePath("workout_prog");
  const std::string python = R"PY(
import os, json, shutil, subprocess, tempfile, threading, pathlib
with open("f.txt", "w") as f: f.write("one\ntwo\n")
with open("f.txt") as f: print(f.read().split())
print(os.stat("f.txt").st_size, oct(os.stat("f.txt").st_mode & 0o777))
os.makedirs("d/e"); shutil.copy("f.txt", "d/e/g.txt")
print(sorted(os.listdir(".")), [sorted(w[2]) for w in os.walk(".")])
print(sorted(str(p) for p in pathlib.Path(".").rglob("*.txt")))
with tempfile.NamedTemporaryFile(dir=".") as t: t.write(b"x"); t.flush(); print(os.path.getsize(t.name))
print(subprocess.run(["echo", "sub"], capture_output=True, text=True).stdout.strip())
out = []
ts = [threading.Thread(target=lambda i=i: out.append(len(open("f.txt").read()) + i)) for i in range(8)]
[t.start() for t in ts]; [t.join() for t in ts]; print(sorted(out))
try: os.getxattr("f.txt", "user.none")
except OSError as e: print("getxattr", e.errno)
print(json.dumps({"cwd_is_dir": os.path.isdir(os.getcwd())}))
shutil.rmtree("d"); os.remove("f.txt"); print(os.listdir("."))
)PY";
  std::string pythonFile = TempDir().path() + ".py";  // outside the run folder
  std::ofstream(pythonFile) << python;

  struct Case {
    const char* name;
    std::string command;
  } cases[] = {
      {"coreutils",
       "printf \"b\\na\\nc\\n\" > f && sort f && cp f g && cmp f g && mv g h && "
       "stat -c \"%s %a %F %n\" f h && ln -s f l && readlink l && realpath --relative-to=. l && "
       "mkdir -p d/e && touch d/e/x && find . | sort && du -sb f && sha256sum f && "
       "head -c 3 f | od -c && dd if=/dev/zero of=z bs=1k count=64 status=none && wc -c z && "
       "tar cf t.tar f d && tar tf t.tar | sort && chmod 600 f && ls -l f | cut -c1-10 && "
       "cat f h | uniq -c && rm -r d && ls && ls /nonexistent; echo status $?"},
      {"bash",
       "exec bash -c \"for i in 1 2 3; do echo \\$i >> f; done; "
       "while read l; do echo [\\$l]; done < f; echo \\$(wc -l < f); (cd / && pwd); "
       "echo \\$((6 * 7)); exec 3> g; echo three >&3; exec 3>&-; cat g; "
       "shopt -s nullglob; echo *; false || echo or; trap \\\"echo bye\\\" EXIT\""},
      {"python3", "python3 " + pythonFile},
      {"c++ program", workout + " ."},
  };
  for (const Case& c : cases) {
    Outcome plain = RunIn(c.command, "");
    Outcome preloaded = RunIn(c.command, PreloadPath());
    EXPECT_EQ(preloaded.out, plain.out) << c.name;
    EXPECT_EQ(preloaded.status, plain.status) << c.name;
    EXPECT_FALSE(plain.out.empty()) << c.name;
  }
  unlink(pythonFile.c_str());
}

TEST(PassThrough, RunningTheLibraryPrintsTheBanner) {
  TempDir dir;
  int status = 0;
  RunCommand("'" + PreloadPath() + "' 2> '" + (dir / "err") + "'", &status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(ReadFile(dir / "err"), std::string("Lumavault v26.03.1+b23574167\n", 30));
  // The kernel starts it under the dynamic loader: the link, which drops
  // unreferenced sections, kept the interpreter's.
  std::string headers = RunCommand("readelf -l '" + PreloadPath() + "'");
  EXPECT_NE(headers.find("Requesting program interpreter: /lib64/ld-linux-x86-64.so.2"),
            std::string::npos)
      << headers;
}

// A program with its own calloc: preload forwards to it and still resolves
// its whole table on first use.
TEST(PassThrough, ProgramWithItsOwnCalloc) {
  std::string command = FixturePath("own_calloc_prog");
  Outcome plain = RunIn(command, "");
  Outcome preloaded = RunIn(command, PreloadPath());
  EXPECT_EQ(preloaded.out, plain.out);
  EXPECT_NE(plain.out.find("own calloc used 1"), std::string::npos) << plain.out;
}

// preload allocates from the C library's internal heap, never through a
// program's own malloc: the program counts the same allocations either way
// (the attribute calls build preload's re-entry registry on its heap).
TEST(PassThrough, ProgramWithItsOwnMallocSeesNoneOfPreloads) {
  TempDir dir;
  std::string command = FixturePath("own_malloc_prog") + " " + dir.path();
  Outcome plain = RunIn(command, "");
  Outcome preloaded = RunIn(command, PreloadPath());
  EXPECT_EQ(preloaded.out, plain.out);
  EXPECT_EQ(preloaded.status, 0);
}

// A library after preload wraps getxattr and forwards through the global
// scope, back into preload: the first call reaches the wrapper once, the
// loop is broken and later calls go straight to the C library.
TEST(PassThrough, AttributeLoopThroughAWrapperIsBroken) {
  TempDir dir;
  std::string file = dir / "f";
  std::ofstream(file) << "x";
  std::string command = FixturePath("xattr_loop_prog") + " " + file;
  Outcome plain = RunIn(command, "");
  Outcome wrapped = RunIn(command, PreloadPath() + " " + FixturePath("xattr_shim_fixture.so"));
  std::string answers = plain.out.substr(0, plain.out.find("shim calls"));
  EXPECT_EQ(wrapped.out, answers + "shim calls 1\n");
}

// Calls from a constructor that runs before preload's bootstrap reach the
// C library (or the built-in routines), not a half-built core.
TEST(PassThrough, CallsBeforeTheBootstrapAreServed) {
  TempDir dir;
  std::string out = dir / "early";
  int status = -1;
  RunCommand("TAVO_TEST_EARLY_OUT='" + out + "' LD_PRELOAD='" + PreloadPath() + " " +
                 FixturePath("early_ctor_fixture.so") + "' /bin/true",
             &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(out), "open+write fprintf 42 stat 1\n");
}

// error() with a long message: the message is expanded by preload and cut
// at 999 characters.
TEST(PassThrough, ErrorMessagesAreCut) {
  Outcome run = RunIn(FixturePath("error_prog"), PreloadPath());
  std::string expected = ": " + std::string(999, 'x') + " (truncated)\n";
  ASSERT_GE(run.out.size(), expected.size());
  EXPECT_EQ(run.out.substr(run.out.size() - expected.size()), expected);
}

}  // namespace
