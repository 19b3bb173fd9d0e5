// preload exports exactly the functions of interpose/exports/exports.list,
// and its environment exports behave like the C library's for the program.
// The cloud engine exports its entry alone and holds no copy of the
// process-wide services preload shares with it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestEnv.h"

namespace {

using tavo::test::PreloadPath;
using tavo::test::RunCommand;
using tavo::test::SourceDir;

// The names the list exports: a name is exported when any of its lines
// lacks the "noexport" flag (the fourth column).
std::set<std::string> ListedNames() {
  std::set<std::string> names;
  std::ifstream in(SourceDir() + "/interpose/exports/exports.list");
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    std::vector<std::string> columns;
    std::istringstream fields(line);
    for (std::string column; std::getline(fields, column, '|');) columns.push_back(column);
    std::istringstream words(columns.empty() ? "" : columns[0]);
    std::string name;
    if (!(words >> name)) continue;
    std::istringstream flags(columns.size() > 3 ? columns[3] : "");
    bool exported = true;
    for (std::string flag; flags >> flag;) exported = exported && flag != "noexport";
    if (exported) names.insert(name);
  }
  return names;
}

// The names of the symbols an object defines, symbol versions left out.
// dynamic: those it exports; otherwise all, demangled.
std::set<std::string> DefinedSymbols(const std::string& object, bool dynamic) {
  int status = 0;
  std::string out = RunCommand(std::string(dynamic ? "nm -D" : "nm -C") + " --defined-only '" +
                                   object + "'",
                               &status);
  EXPECT_EQ(status, 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type) || !std::getline(fields >> std::ws, name)) continue;
    names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

std::string EnginePath() {
  std::string preload = PreloadPath();
  return preload.substr(0, preload.rfind('/') + 1) + "tavo-engine.so";
}

TEST(Exports, DynamicSymbolsAreExactlyTheList) {
  std::set<std::string> listed = ListedNames();
  ASSERT_FALSE(listed.empty());
  std::set<std::string> exported = DefinedSymbols(PreloadPath(), true);
  for (const std::string& name : exported) EXPECT_TRUE(listed.count(name)) << "exported but not listed: " << name;
  for (const std::string& name : listed) EXPECT_TRUE(exported.count(name)) << "listed but not exported: " << name;
}

TEST(Exports, EngineExportsOnlyItsEntry) {
  EXPECT_EQ(DefinedSymbols(EnginePath(), true), std::set<std::string>{"tavo_engine_open"});
}

// What exists once per process lives in preload; the engine reaches it
// through the table its entry receives. The engine's definitions of the
// shared functions must be the table's jump stubs, and the instances those
// functions keep must not be in the engine at all: a second copy would be
// out of step with the first.
TEST(Exports, EngineHoldsNoCopyOfTheSharedServices) {
  int status = 0;
  std::string out = RunCommand("nm -C --defined-only '" + EnginePath() + "'", &status);
  ASSERT_EQ(status, 0) << out;
  std::map<std::string, unsigned long> address;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string at, type, name;
    if (!(fields >> at >> type) || !std::getline(fields >> std::ws, name)) continue;
    address[name] = std::stoul(at, nullptr, 16);
  }
  ASSERT_TRUE(address.count("tavo_engine_open"));
  ASSERT_TRUE(address.count("tavo_engine_import_stubs_begin"));
  const unsigned long begin = address["tavo_engine_import_stubs_begin"];
  const unsigned long end = address["tavo_engine_import_stubs_end"];
  const char* const functions[] = {
      "GetEnvMap()",                // the environment map
      "CreateCloudLog()",           // the log
      "SharePersistForkPrepare()",  // the shared store
      "SharePersist::Inst()",
      "RuntimeSettings::Instance()",
      "WriteCache::Instance()",     // the upload registry
      "GetCloudGlobalMutex()",
  };
  for (const char* name : functions) {
    ASSERT_TRUE(address.count(name)) << name << " is not reached from the engine any more";
    EXPECT_TRUE(address[name] >= begin && address[name] < end) << "the engine defines " << name;
  }
  const char* const instances[] = {
      "GetEnvMap()::map", "SharePersist::Inst()::inst", "RuntimeSettings::Instance()::block",
      "GetOptionHooks()::hooks", "(anonymous namespace)::g_log",
  };
  for (const char* name : instances) EXPECT_FALSE(address.count(name)) << "the engine holds " << name;
}

// Runs the EnvironmentUnderPreload tests of this program in a child with
// preload loaded; returns its exit status and output.
int RunChildUnderPreload(std::string* output) {
  std::string command = "TAVO_ITEST_CHILD=1 LD_PRELOAD='" + PreloadPath() +
                        "' /proc/" + std::to_string(getpid()) +
                        "/exe --gtest_filter='EnvironmentUnderPreload.*' 2>&1";
  int status = 0;
  *output = RunCommand(command, &status);
  return status;
}

TEST(Exports, EnvironmentCallsUnderPreload) {
  std::string output;
  EXPECT_EQ(RunChildUnderPreload(&output), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 4 tests"), std::string::npos) << output;
}

// The tests below run only in the child, under preload: this program is
// "the program" there, so its calls reach the C library's environment.
class EnvironmentUnderPreload : public testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("TAVO_ITEST_CHILD")) GTEST_SKIP() << "runs under preload from EnvironmentCallsUnderPreload";
  }
};

TEST_F(EnvironmentUnderPreload, BehavesLikeTheCLibrary) {
  ASSERT_EQ(setenv("TAVO_IT_A", "1", 1), 0);
  EXPECT_STREQ(getenv("TAVO_IT_A"), "1");
  EXPECT_EQ(setenv("TAVO_IT_A", "2", 0), 0);
  EXPECT_STREQ(getenv("TAVO_IT_A"), "1");
  EXPECT_STREQ(secure_getenv("TAVO_IT_A"), "1");
  EXPECT_EQ(unsetenv("TAVO_IT_A"), 0);
  EXPECT_EQ(getenv("TAVO_IT_A"), nullptr);

  static char entry[] = "TAVO_IT_B=put";
  EXPECT_EQ(putenv(entry), 0);
  EXPECT_STREQ(getenv("TAVO_IT_B"), "put");

  errno = 0;
  EXPECT_EQ(setenv("TAVO=IT", "x", 1), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(unsetenv(""), -1);
  EXPECT_EQ(errno, EINVAL);
}

// The program's own view follows environ even when it changes environ
// behind the C library's back.
TEST_F(EnvironmentUnderPreload, ProgramSeesItsOwnEnviron) {
  static char entry[] = "TAVO_IT_DIRECT=direct";
  static char* replacement[] = {entry, nullptr};
  char** saved = environ;
  environ = replacement;
  EXPECT_STREQ(getenv("TAVO_IT_DIRECT"), "direct");
  EXPECT_EQ(getenv("TAVO_ITEST_CHILD"), nullptr);
  environ = saved;
  EXPECT_STREQ(getenv("TAVO_ITEST_CHILD"), "1");
}

TEST_F(EnvironmentUnderPreload, WarnsWhenLdPreloadChanges) {
  std::string preload = getenv("LD_PRELOAD");
  testing::internal::CaptureStderr();
  EXPECT_EQ(setenv("LD_PRELOAD", "other.so", 0), 0);  // kept: no warning
  EXPECT_EQ(setenv("LD_PRELOAD", "other.so", 1), 0);
  EXPECT_EQ(unsetenv("LD_PRELOAD"), 0);
  EXPECT_EQ(unsetenv("LD_PRELOAD"), 0);  // already gone: no warning
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING tavo: LD_PRELOAD was overidden from [" + preload + "] to [other.so]\n"
            "WARNING tavo: LD_PRELOAD was unset\n");
}

// Last: clearenv may free the array that environ pointed to.
TEST_F(EnvironmentUnderPreload, ZClearenvEmptiesTheEnvironment) {
  EXPECT_EQ(clearenv(), 0);
  EXPECT_EQ(getenv("TAVO_ITEST_CHILD"), nullptr);
}

}  // namespace
