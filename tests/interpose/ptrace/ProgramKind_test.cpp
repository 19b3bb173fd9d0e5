// Which programs must run traced: static ones (glibc, musl, busybox), and
// Go programs even when cgo links them with the C library, since the Go
// runtime calls the kernel itself; dynamic C programs take the preload,
// and what is no ELF file is left as it is.
#include "interpose/ptrace/ProgramKind.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

class ProgramKindTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/program_kindXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { (void)!system(("rm -rf --one-file-system " + dir_).c_str()); }

  // Writes source to name, runs command in the folder, answers the folder's
  // program output (empty when the build failed).
  std::string Build(const std::string& name, const std::string& source,
                    const std::string& command, const std::string& output) {
    std::ofstream(dir_ + "/" + name) << source;
    std::string line = "cd " + dir_ + " && " + command + " >/dev/null 2>&1";
    return system(line.c_str()) == 0 ? dir_ + "/" + output : "";
  }

  std::string dir_;
};

TEST_F(ProgramKindTest, KindsOfPrograms) {
  const char* cMain = "int main(void) { return 0; }\n";
  const struct {
    const char* name;
    std::string path;
    ProgramKind kind;
  } cases[] = {
      {"busybox", "/bin/busybox", ProgramKind::kNeedsTracing},
      {"dynamic C", "/bin/true", ProgramKind::kTakesPreload},
      {"gcc -static", Build("s.c", cMain, "gcc -static -o s s.c", "s"), ProgramKind::kNeedsTracing},
      {"musl-gcc -static", Build("m.c", cMain, "musl-gcc -static -o m m.c", "m"),
       ProgramKind::kNeedsTracing},
      {"script", "/bin/which", ProgramKind::kUnknown},
      {"missing", "/nonexistent/prog", ProgramKind::kUnknown},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.path.empty()) << c.name << ": could not be built";
    EXPECT_EQ(ClassifyProgram(c.path.c_str()), c.kind) << c.name;
  }
}

// A cgo build has an interpreter and needs libc.so.6, like any C program.
TEST_F(ProgramKindTest, AGoProgramLinkingTheCLibraryIsTraced) {
  if (system("command -v go >/dev/null 2>&1") != 0) GTEST_SKIP() << "no Go compiler";
  std::string env = "GOCACHE=" + dir_ + "/cache GOPATH=" + dir_ + "/gopath CGO_ENABLED=1 ";
  std::string cgo = Build("main.go",
                          "package main\n\n// #include <stdlib.h>\nimport \"C\"\n\n"
                          "func main() { C.free(nil) }\n",
                          env + "go build -o prog main.go", "prog");
  ASSERT_FALSE(cgo.empty());
  EXPECT_EQ(ClassifyProgram(cgo.c_str()), ProgramKind::kNeedsTracing);
}

}  // namespace
