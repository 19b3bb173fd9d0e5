// The program tavomgr from the outside: version and help, unknown commands,
// and where the start-up hook finds (and makes) the credential store. Each
// case runs the built program with a clean environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/support/TestEnv.h"

using tavo::test::BinaryDir;
using tavo::test::RunCommand;
using tavo::test::TempDir;

namespace {
struct Ran {
  std::string out, err;
  int status = -1;
};

// Runs tavomgr with only the given environment (and PATH), in folder dir.
Ran Tavomgr(const TempDir& dir, const std::string& env, const std::string& args) {
  Ran r;
  r.out = RunCommand("cd '" + dir.path() + "' && env -i PATH=/usr/bin:/bin " + env + " '" + BinaryDir() +
                         "/tavomgr' " + args + " 2>'" + dir / "stderr" + "'",
                     &r.status);
  r.err = tavo::test::ReadFileText(dir / "stderr");
  return r;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

TEST(TavomgrProgram, VersionHelpAndUnknownCommands) {
  TempDir dir;
  const std::string env = "TAVO_CREDENTIALS=" + dir / "c";
  Ran version = Tavomgr(dir, env, "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("Lumavault v26\\.03\\.1\\+[0-9a-f]{9}\n"))) << version.out;

  const struct {
    const char* args;
    int status;
    const char* err;
  } cases[] = {
      {"nosuch", 3, "No help topic for 'nosuch'\n"},
      {"help nosuch", 3, "No help topic for 'nosuch'\n"},
      {"list", 0, ""},
      {"bill", 0, ""},
      {"ls nosuch", 2, "[Error] Invalid arguments. What type of entries would you like to list?\nRun 'tavo creds list -h' for details.\n"},
      {"import a b", 2, "[Error] Invalid arguments. Just one argument is required.\nRun 'tavo creds import -h' for details.\n"},
      {"import -x a", 2, "[Error] flag provided but not defined: -x\nRun 'tavo creds import -h' for details.\n"},
      {"-f list", 0, ""},
  };
  for (const auto& c : cases) {
    Ran r = Tavomgr(dir, env, c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  Ran forced = Tavomgr(dir, env, "-f list");
  EXPECT_EQ(forced.out.rfind("[Warning] Option -i disabled (-f was set)\n+-------------+\n", 0), 0u) << forced.out;
  EXPECT_EQ(Tavomgr(dir, env, "-j -f list").out, "{\"Credentials\":null,\"Pairings\":null}\n");

  Ran help = Tavomgr(dir, env, "help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("import "), std::string::npos);
  EXPECT_EQ(help.out.find("detectfeatures"), std::string::npos);  // hidden, but runs:
  EXPECT_EQ(Tavomgr(dir, env, "detectfeatures").err,
            "[Error] Invalid arguments. Two arguments are required.\nRun 'tavo creds detectfeatures -h' for details.\n");
  EXPECT_NE(Tavomgr(dir, env, "import -h").out.find("--concurrency, -t value"), std::string::npos);
}

// The store is where the core looks for it: TAVO_CREDENTIALS (made
// absolute), else TAVO_CONFIG_HOME's "creds", else XDG_CONFIG_HOME's
// "tavo/creds", else ~/.config/tavo/creds.
TEST(TavomgrProgram, StoreFolderFromTheEnvironment) {
  TempDir dir;
  mkdir((dir / "home").c_str(), 0700);
  const struct {
    std::string env, bindpoint;
  } cases[] = {
      {"TAVO_CREDENTIALS=rel", dir / "rel/bindpoint"},
      {"TAVO_CONFIG_HOME=" + dir / "cfg", dir / "cfg/creds/bindpoint"},
      {"XDG_CONFIG_HOME=" + dir / "xdg", dir / "xdg/tavo/creds/bindpoint"},
      {"HOME=" + dir / "home", dir / "home/.config/tavo/creds/bindpoint"},
  };
  for (const auto& c : cases) {
    Ran r = Tavomgr(dir, c.env + " HOME=" + dir / "home", "list");
    EXPECT_EQ(r.status, 0) << c.env << r.err;
    EXPECT_TRUE(IsDir(c.bindpoint + "/s3/credstore")) << c.env;
  }
}

TEST(TavomgrProgram, StartUpFailuresAndMissingUser) {
  TempDir dir;
  // A store that cannot be made fails the help command after the help, while
  // the global help and version flags still answer.
  tavo::test::WriteFileText(dir / "file", "");
  const std::string blocked = "TAVO_CREDENTIALS=" + dir / "file/c";
  Ran help = Tavomgr(dir, blocked, "help");
  EXPECT_EQ(help.status, 1);
  EXPECT_NE(help.out.find("COMMANDS:"), std::string::npos);
  EXPECT_EQ(help.err.rfind("[Error] ", 0), 0u) << help.err;
  EXPECT_EQ(Tavomgr(dir, blocked, "--help").status, 0);
  EXPECT_EQ(Tavomgr(dir, blocked, "--version").status, 0);
  // A configuration folder that cannot be made stops the import with status
  // 1 and its reason, not silently with 0.
  Ran import = Tavomgr(dir, "TAVO_CREDENTIALS=" + dir / "c TAVO_CONFIG_HOME=" + dir / "file/cfg", "import x");
  EXPECT_EQ(import.status, 1);
  EXPECT_EQ(import.err.rfind("[Error] mkdir " + dir / "file", 0), 0u) << import.err;

  if (geteuid() != 0) GTEST_SKIP() << "running as a user without a passwd entry needs root";
  // That user may not reach the build folder (a clone inside a private
  // folder, as mktemp -d makes): the program runs from a copy in dir.
  chmod(dir.path().c_str(), 0755);
  const std::string program = dir / "tavomgr";
  std::filesystem::copy_file(BinaryDir() + "/tavomgr", program);
  chmod(program.c_str(), 0755);
  const std::string asUser = "setpriv --reuid=54321 --regid=54321 --clear-groups ";
  int reach = -1;
  (void)RunCommand(asUser + "test -x '" + program + "'", &reach);
  if (reach != 0) GTEST_SKIP() << "uid 54321 cannot reach " << program << " (TMPDIR lies in a private folder)";
  Ran r;
  r.out = RunCommand("cd '" + dir.path() + "' && " + asUser + "env -i '" + program + "' list", &r.status);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "Please set env variable USER, e.g. \"export USER=root\".\n");
}
