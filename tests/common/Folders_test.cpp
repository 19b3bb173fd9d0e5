#include "common/Folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include "tests/support/TestEnv.h"

namespace {

const char* const kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TAVO_CONFIG_HOME",
                             "TAVO_CREDENTIALS", "TAVO_TEMP"};

// Sets exactly the given folder variables for one test and restores the
// process environment afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const char* name : kVars) {
      const char* old = getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      tavo::test::UnsetEnv(name);
    }
    for (const auto& [name, value] : vars) tavo::test::SetEnv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        tavo::test::SetEnv(name.c_str(), value->c_str(), 1);
      else
        tavo::test::UnsetEnv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

const std::string kHomeHint = "Please set the environment variable HOME, e.g. \"export HOME=/root\"\n";

}  // namespace

TEST(Folders, TrailingSlash) {
  EXPECT_EQ(WithTrailingSlash(""), "/");
  EXPECT_EQ(WithTrailingSlash("/etc/tavo"), "/etc/tavo/");
  EXPECT_EQ(WithTrailingSlash("/etc/tavo/"), "/etc/tavo/");
}

TEST(Folders, ConfigAndCacheFollowTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* config;
    const char* cache;
  } cases[] = {
      {{}, "", "/tmp/tavo/"},
      {{{"HOME", "/home/ann"}}, "/home/ann/.config/tavo/", "/home/ann/.cache/tavo/"},
      {{{"HOME", "/home/ann/"}, {"XDG_CONFIG_HOME", "/xdg/cfg"}, {"XDG_CACHE_HOME", "/xdg/cache"}},
       "/xdg/cfg/tavo/", "/xdg/cache/tavo/"},
      {{{"TAVO_CONFIG_HOME", "/etc/tavo"}, {"XDG_CACHE_HOME", ""}}, "/etc/tavo/", "/tavo/"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    EXPECT_EQ(GetConfigHomeDir(false), c.config);
    EXPECT_EQ(GetCacheHomeDir(false), c.cache);
  }
}

TEST(Folders, MissingHomeWarnsOncePerCallWhenAsked) {
  ScopedEnv env({});
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetXdgConfigHomeDir(false), "");
  EXPECT_EQ(GetCacheHomeDir(false), "/tmp/tavo/");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetConfigHomeDir(true), "");
  EXPECT_EQ(GetCacheHomeDir(true), "/tmp/tavo/");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kHomeHint + kHomeHint);
  EXPECT_EQ(kHomeHint.size(), 67u);
}

TEST(Folders, CredentialsFallThroughToConfigThenLibrary) {
  tavo::test::TempDir dir;
  std::filesystem::create_directories(dir / "cfg/creds/bindpoint");
  std::filesystem::create_directories(dir / "store");
  std::string beside = folders_detail::CredentialsBesideLibrary(GetPreloadLibraryPath());
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {{{"TAVO_CREDENTIALS", dir / "store"}}, dir / "store/bindpoint/"},
      {{{"TAVO_CREDENTIALS", dir / "nowhere"}, {"TAVO_CONFIG_HOME", dir / "cfg"}},
       dir / "cfg/creds/bindpoint/"},
      {{{"TAVO_CREDENTIALS", dir / "nowhere"}, {"TAVO_CONFIG_HOME", dir / "empty"}}, beside},
      {{}, beside},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    EXPECT_EQ(GetCredentialsDir(false), c.expected);
  }
}

TEST(Folders, CredentialsBesideLibraryKeepsThreeLevelsUp) {
  struct Case {
    const char* library;
    const char* expected;
  } cases[] = {
      {"/opt/tavo/lib/preload.so", "/opt/tavo-config/creds/bindpoint/"},
      {"/a/b/c/d/preload.so", "/a/b/tavo-config/creds/bindpoint/"},
      {"/tavo/lib/preload.so", "/tavo-config/creds/bindpoint/"},
      {"/lib/preload.so", "tavo-config/creds/bindpoint/"},
      {"", "tavo-config/creds/bindpoint/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(folders_detail::CredentialsBesideLibrary(c.library), c.expected) << c.library;
}

TEST(Folders, InstalledProgramsAreFoundBesideEachOther) {
  tavo::test::TempDir dir;
  std::string launcher = dir / "tavo-static";
  EXPECT_EQ(folders_detail::PreloadLibraryBeside(launcher), "");
  auto touch = [](const std::string& path, mode_t mode) {
    FILE* f = fopen(path.c_str(), "w");
    fclose(f);
    chmod(path.c_str(), mode);
  };
  touch(dir / "preload.so", 0755);
  EXPECT_EQ(folders_detail::PreloadLibraryBeside(launcher), dir / "preload.so");
  touch(dir / "tavo.so", 0755);
  EXPECT_EQ(folders_detail::PreloadLibraryBeside(launcher), dir / "tavo.so");

  // In this test program the library's own file is the test binary, with no
  // tavo-static beside it.
  EXPECT_EQ(InStaticLauncher, 0);
  EXPECT_EQ(GetStaticLauncherPath(), "");
}

// The shared temporary folder used to be created 0777 and trusted whenever
// it existed, so another user could read upload deltas or plant a link.
TEST(Folders, TempFolderIsPrivateToTheUser) {
  tavo::test::TempDir dir;
  std::string own = "tavoFS-" + std::to_string(geteuid()) + "/";
  struct stat st;
  {
    ScopedEnv env({{"TAVO_TEMP", dir.path()}});
    EXPECT_EQ(GetTempFsDir(), dir / "tavoFS/");
    ASSERT_EQ(lstat((dir / "tavoFS").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(GetTempFsDir(), dir / "tavoFS/");  // an existing private folder is kept
  }
  {
    chmod((dir / "tavoFS").c_str(), 0777);
    ScopedEnv env({{"TAVO_TEMP", dir / ""}});
    EXPECT_EQ(GetTempFsDir(), dir / own);
    ASSERT_EQ(lstat((dir / own).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  tavo::test::TempDir other;
  std::filesystem::create_directory(other / "target");
  symlink((other / "target").c_str(), (other / "tavoFS").c_str());
  {
    ScopedEnv env({{"TAVO_TEMP", other.path()}});
    EXPECT_EQ(GetTempFsDir(), other / own);  // a link is never followed
  }
  if (geteuid() == 0) {
    tavo::test::TempDir foreign;
    mkdir((foreign / "tavoFS").c_str(), 0700);
    ASSERT_EQ(chown((foreign / "tavoFS").c_str(), 65534, 65534), 0);
    ScopedEnv env({{"TAVO_TEMP", foreign.path()}});
    EXPECT_EQ(GetTempFsDir(), foreign / own);
  }
  {
    ScopedEnv env({{"TAVO_TEMP", dir / "no/such/base"}});
    EXPECT_EQ(GetTempFsDir(), dir / "no/such/base/");
  }
}

TEST(Folders, LibraryPathIsTheFileHoldingThisCode) {
  // Linked statically into this test program, the code's file is the program.
  ScopedEnv env({});
  std::string self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(GetPreloadLibraryPath(), self);
  EXPECT_EQ(GetCredentialsDir(false), folders_detail::CredentialsBesideLibrary(self));
}

// The installation root: the folder above TAVO_BINPATH's, else two folders
// above the library's real path. It used to be computed from a resolved
// library path only, so a library whose path could not be resolved gave
// "./" or an empty root; a relative path from the loader now counts from
// the directory the program started in, and a link counts where it leads.
TEST(Folders, InstallationRoot) {
  tavo::test::TempDir dir;
  std::filesystem::create_directories(dir / "opt/lib");
  std::filesystem::create_directories(dir / "links");
  tavo::test::WriteFileText(dir / "opt/lib/preload.so", "");
  std::filesystem::create_symlink(dir / "opt/lib/preload.so", dir / "links/preload.so");
  const struct {
    const char* binPath;
    std::string library;
    std::string cwd;
    std::string root;
  } cases[] = {
      {"/opt/x/bin", "", "/", "/opt/x/"},
      {"/opt/x/bin/", "", "/", "/opt/x/"},
      {"rel/bin", "", "/w", "/w/rel/"},
      {nullptr, dir / "opt/lib/preload.so", "/", dir / "opt/"},
      {nullptr, dir / "links/preload.so", "/", dir / "opt/"},
      {nullptr, "opt/lib/preload.so", dir.path(), dir / "opt/"},
      {nullptr, "/gone/lib/preload.so", "/", "/gone/"},
      {nullptr, "", "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library + " " + (c.binPath ? c.binPath : "-"));
    EXPECT_EQ(folders_detail::InstallRootFor(c.binPath, c.library.c_str(), c.cwd.c_str()), c.root);
  }
  EXPECT_STREQ(StartupWorkingDirectory(), StartupWorkingDirectory());
  EXPECT_NE(StartupWorkingDirectory()[0], '\0');
}
