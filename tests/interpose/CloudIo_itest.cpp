// Unmodified programs under preload on the local-directory test cloud:
// cp, cat, dd, python3 and a small C program open, read, write, seek,
// truncate, sync and close "testLocal://?DIR/..." paths, and the bytes
// come back exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

// The same seed gives the same bytes on every run, so a failure repeats. Only the low byte of each
// generated number is kept, so NUL and newline bytes occur too; n = 0 gives an empty string.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class CloudIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so Run never sees an empty
    // preload path.
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  }
  // A command line run under preload with the test cloud switched on.
  std::string Run(const std::string& command, int* status, const std::string& options = "") {
    // Extra options follow +debugtest after a space, inside the same quotes: "+closekeepcache"
    // yields TAVO_OPTIONS='+debugtest +closekeepcache'.
    std::string env = "LD_PRELOAD='" + PreloadPath() + "' TAVO_OPTIONS='+debugtest" +
                      (options.empty() ? "" : " " + options) + "' ";
    // The redirection comes last, so a command with its own "> file" sends its error text to that
    // file too, and the returned string stays empty.
    return RunCommand(env + command + " 2>&1", status);
  }
  // The quotes keep the shell from taking "?" as a wildcard. The name leads to a file in dir, so a
  // test can prepare or check the same file by its local path.
  std::string Cloud(const std::string& name) { return "'testLocal://?" + (dir / name) + "'"; }

  TempDir dir;
};

TEST_F(CloudIoTest, ProgramsRoundTripFilesOfEverySize) {
  const struct {
    const char* name;
    // With dd's 64k blocks the last size, 5243003 bytes, makes 80 full blocks and a short one of
    // 123 bytes.
    size_t size;
  } sizes[] = {{"empty", 0}, {"one", 1}, {"page", 4096}, {"several", 5 * 1024 * 1024 + 123}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.name);
    std::string data = RandomBytes(s.size, static_cast<unsigned>(s.size));
    std::string src = dir / (std::string(s.name) + ".src");
    WriteFileText(src, data);
    int status = -1;
    // cp into the cloud, cat and dd back out of it, dd into it again.
    std::string out = Run("cp " + src + " " + Cloud(std::string(s.name) + ".cp"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(ReadFileText(dir / (std::string(s.name) + ".cp")), data);
    out = Run("cat " + Cloud(std::string(s.name) + ".cp") + " > " + (dir / "cat.out"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(ReadFileText(dir / "cat.out"), data);
    out = Run("dd status=none bs=64k if=" + Cloud(std::string(s.name) + ".cp") +
                  " of=" + Cloud(std::string(s.name) + ".dd"),
              &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(ReadFileText(dir / (std::string(s.name) + ".dd")), data);
  }
}

TEST_F(CloudIoTest, DdSeeksAndPythonReadsAndWrites) {
  std::string data = RandomBytes(3 * 1024 * 1024, 7);
  WriteFileText(dir / "big", data);
  int status = -1;
  // A middle slice read with skip, then written into place with seek.
  std::string out = Run("dd status=none bs=1M skip=1 count=1 if=" + Cloud("big") +
                            " of=" + Cloud("slice"),
                        &status);
  EXPECT_EQ(status, 0) << out;
  // bs=1M skip=1 count=1 selects bytes 1048576 to 2097151, the second of the three mebibytes.
  EXPECT_EQ(ReadFileText(dir / "slice"), data.substr(1024 * 1024, 1024 * 1024));
  // Without conv=notrunc dd would first cut the file to 2 MiB, and the write would extend it
  // instead of replacing bytes in place.
  out = Run("dd status=none bs=1M seek=2 conv=notrunc if=" + Cloud("slice") + " of=" + Cloud("big"),
            &status);
  EXPECT_EQ(status, 0) << out;
  std::string expected = data.substr(0, 2 * 1024 * 1024) + data.substr(1024 * 1024, 1024 * 1024);
  EXPECT_EQ(ReadFileText(dir / "big"), expected);

  // Reading 4 bytes from offset 2 of "abcabc..." gives "cabc". After the cut to 10 bytes, pread
  // asks for 20 and gets the 10 that are left.
  std::string python = "import os\n"
                       "p = 'testLocal://?" + (dir / "py") + "'\n"
                       "with open(p, 'w') as f: f.write('abc' * 1000)\n"
                       "with open(p, 'rb') as f: f.seek(2); print(f.read(4))\n"
                       "fd = os.open(p, os.O_RDWR)\n"
                       "os.ftruncate(fd, 10); os.fsync(fd)\n"
                       "print(os.pread(fd, 20, 0)); os.close(fd)\n";
  WriteFileText(dir / "t.py", python);
  out = Run("python3 " + (dir / "t.py"), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "b'cabc'\nb'abcabcabca'\n");
  EXPECT_EQ(ReadFileText(dir / "py"), "abcabcabca");
}

TEST_F(CloudIoTest, DescriptorCallsOfACProgram) {
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  const struct {
    const char* what;
    std::string args;
    std::string options;
  } cases[] = {
      {"random writes", "random " + dir.path() + " 6000000", ""},
      {"one byte", "random " + dir.path() + " 1", ""},
      {"calls", "calls " + dir.path(), ""},
      {"sharing", "sharing " + dir.path(), ""},
      {"kept handles", "kept " + dir.path(), "+closekeepcache"},
      {"control", "control " + dir.path(), ""},
      {"errors", "errors " + dir.path(), ""},
      {"data and holes", "holes " + dir.path(), ""},
      {"special files and sockets under a cloud directory", "nodes " + dir.path(), ""},
  };
  // The cases run in order in one shared directory; a failed one is reported under its label and
  // the rest still run.
  for (const auto& c : cases) {
    int status = -1;
    std::string out = Run(FixturePath("cloud_io_prog") + " " + c.args, &status, c.options);
    EXPECT_EQ(status, 0) << c.what << ":\n" << out;
    // rfind with position 0 matches only at the start, so a directory path containing "random"
    // does not select a case.
    if (c.args.rfind("random", 0) == 0) {
      EXPECT_EQ(ReadFileText(dir / "random"), ReadFileText(dir / "ref")) << c.what;
    }
  }
}

}  // namespace
