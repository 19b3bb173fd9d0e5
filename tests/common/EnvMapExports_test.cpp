// This program exports getenv and its kin as preload does; its own code
// and every shared object it needs are then "the library": their calls
// see the environment map, as preload's and its dependencies' calls do.
#include "common/EnvMapExportEntries.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/EnvHooks.h"
#include "common/EnvMap.h"
#include "common/EnvMapCallers.h"
#include "libc/RealFunctions.h"

namespace {

std::string Curl(const char* name) {
  char* value = curl_getenv(name);
  std::string text = value ? value : "<null>";
  curl_free(value);
  return text;
}

TEST(EnvMapExports, LinkedObjectsReadTheMap) {
  ASSERT_EQ(SetEnvIfLoaded("TAVO_TEST_LIBVAR", "library", 1), 0);
  EXPECT_STREQ(getenv("TAVO_TEST_LIBVAR"), "library");
  EXPECT_STREQ(secure_getenv("TAVO_TEST_LIBVAR"), "library");
  EXPECT_EQ(Curl("TAVO_TEST_LIBVAR"), "library");  // getenv called inside libcurl
  EXPECT_EQ(real_getenv("TAVO_TEST_LIBVAR"), nullptr);
}

TEST(EnvMapExports, LinkedObjectsChangeOnlyTheMap) {
  ASSERT_EQ(real_setenv("TAVO_TEST_BOTH", "program", 1), 0);
  GetEnvMap().Set("TAVO_TEST_BOTH", "program", kEnvByProgram);
  EXPECT_EQ(setenv("TAVO_TEST_BOTH", "library", 0), 0);  // overwrite has no effect here
  EXPECT_STREQ(GetEnv("TAVO_TEST_BOTH"), "library");
  EXPECT_STREQ(real_getenv("TAVO_TEST_BOTH"), "program");
  EXPECT_EQ(*GetEnvMap().Flags("TAVO_TEST_BOTH") & ~kEnvRead, kEnvByLibrary);

  EXPECT_EQ(unsetenv("TAVO_TEST_BOTH"), 0);
  EXPECT_EQ(getenv("TAVO_TEST_BOTH"), nullptr);
  EXPECT_STREQ(real_getenv("TAVO_TEST_BOTH"), "program");
  real_unsetenv("TAVO_TEST_BOTH");
}

TEST(EnvMapExports, BadNamesGetTheCLibrarysAnswer) {
  struct Case {
    const char* name;
  } cases[] = {{""}, {"A=B"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(setenv(c.name, "x", 1), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(unsetenv(c.name), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(GetEnvMap().Flags(""), std::nullopt);
  EXPECT_EQ(GetEnvMap().Flags("A"), std::nullopt);
}

// putenv is never rebound: it changes the program's environment, and the
// map follows.
TEST(EnvMapExports, PutenvReachesTheCLibraryAndTheMap) {
  static char entry[] = "TAVO_TEST_PUT=value";
  ASSERT_EQ(putenv(entry), 0);
  EXPECT_STREQ(real_getenv("TAVO_TEST_PUT"), "value");
  EXPECT_STREQ(GetEnv("TAVO_TEST_PUT"), "value");
  EXPECT_EQ(*GetEnvMap().Flags("TAVO_TEST_PUT") & ~kEnvRead, kEnvByProgram | kEnvMayReplace);
  real_unsetenv("TAVO_TEST_PUT");
}

TEST(EnvMapExports, CallerClassification) {
  void* curl = dlsym(RTLD_DEFAULT, "curl_getenv");
  void* libc = dlsym(RTLD_NEXT, "getpid");
  int local = 0;
  struct Case {
    const char* what;
    const void* address;
    bool library;
  } cases[] = {
      {"this program", reinterpret_cast<const void*>(&Curl), true},
      {"a shared object it needs", curl, true},
      {"the C library", libc, false},
      {"the stack", &local, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.address, nullptr);
    EXPECT_EQ(IsLibraryCaller(c.address), c.library);
  }
}

}  // namespace

namespace {

// The program's path, reached with a caller outside the library's objects.
constexpr const void* kProgram = nullptr;

struct HookLog {
  std::vector<std::string> calls;
} g_hooks_seen;

const EnvHooks kRecordingHooks = {
    [](const char* text) {
      g_hooks_seen.calls.push_back(std::string("apply ") + text);
      return std::string(strcmp(text, "reset") == 0 ? "effective" : "");
    },
    [](const char* name) { return strcmp(name, "TAVO_DEBUG") == 0; },
    [](const char* name, const char* value) {
      g_hooks_seen.calls.push_back(std::string("changed ") + name + " " + (value ? value : "<none>"));
    },
    [](const char* name) { g_hooks_seen.calls.push_back(std::string("reload ") + (name ? name : "<all>")); },
    [] { return 0; },
};

TEST(EnvMapExports, ProgramChangesRunTheOptionHooks) {
  SetEnvHooks(&kRecordingHooks);
  g_hooks_seen.calls.clear();
  EXPECT_EQ(EnvExportSetenv("TAVO_OPTIONS", "reset", 1, kProgram), 0);
  EXPECT_STREQ(real_getenv("TAVO_OPTIONS"), "effective");  // the parser's text is written back
  EXPECT_STREQ(GetEnv("TAVO_OPTIONS"), "effective");
  EXPECT_EQ(EnvExportSetenv("TAVO_DEBUG", "x", 1, kProgram), 0);
  EXPECT_EQ(EnvExportUnsetenv("TAVO_DEBUG", kProgram), 0);
  EXPECT_EQ(EnvExportUnsetenv("TAVO_OPTIONS", kProgram), 0);
  static char entry[] = "TAVO_OPTIONS=put";
  EXPECT_EQ(EnvExportPutenv(entry), 0);
  real_unsetenv("TAVO_OPTIONS");

  // clearenv on an environment of our own, so that the process keeps its.
  char** saved = environ;
  static char own[] = "TAVO_TEST_OWN=1";
  static char* ownEnv[] = {own, nullptr};
  environ = ownEnv;
  EXPECT_EQ(EnvExportClearenv(), 0);
  environ = saved;
  SetEnvHooks(nullptr);

  std::vector<std::string> expected = {
      "apply reset", "changed TAVO_DEBUG x", "changed TAVO_DEBUG <none>",
      "reload <all>", "apply put", "reload <all>",
  };
  EXPECT_EQ(g_hooks_seen.calls, expected);
}

// The map follows what the C library did: setenv without overwrite keeps
// an existing value, and a failed call records nothing.
TEST(EnvMapExports, ProgramMirrorFollowsTheCLibrary) {
  ASSERT_EQ(EnvExportSetenv("TAVO_TEST_KEEP", "old", 1, kProgram), 0);
  ASSERT_EQ(EnvExportSetenv("TAVO_TEST_KEEP", "new", 0, kProgram), 0);
  EXPECT_STREQ(real_getenv("TAVO_TEST_KEEP"), "old");
  EXPECT_STREQ(GetEnv("TAVO_TEST_KEEP"), "old");
  EXPECT_EQ(*GetEnvMap().Flags("TAVO_TEST_KEEP") & ~kEnvRead, kEnvByProgram);
  EXPECT_EQ(EnvExportUnsetenv("TAVO_TEST_KEEP", kProgram), 0);
  EXPECT_EQ(GetEnv("TAVO_TEST_KEEP"), nullptr);
  EXPECT_EQ(real_getenv("TAVO_TEST_KEEP"), nullptr);
}

}  // namespace
