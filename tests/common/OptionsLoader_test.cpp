// Loading the options from the environment, the environment hooks, the
// per-program selection and the runtime settings pushed to the layers below.
#include <gtest/gtest.h>
#include "tests/support/TestEnv.h"
#include <unistd.h>

#include "common/GlobalOptions.h"
#include "common/OptionsEnv.h"
#include "common/RuntimeSettings.h"
#include "tests/common/OptionsTestSupport.h"

namespace {

using tavo::test::DetachedOptions;
using tavo::test::RecordingHooks;
using tavo::test::ScopedEnv;
using Calls = std::vector<std::string>;

// Runs `body` in a freshly started copy of this test program, where the
// primary record has not been built yet; `body` returns "" on success or
// what went wrong.
void InFreshProcess(std::string (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failure = body();
        if (!failure.empty()) {
          fprintf(stderr, "%s\n", failure.c_str());
          _exit(1);
        }
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(OptionsLoader, PassThroughLifeCycleOfThePrimaryRecord) {
  InFreshProcess([]() -> std::string {
    if (PrimaryPassThrough() != 1) return "not 1 before the record is built";
    GlobalOptions& p = GetGlobalOptions().primary;
    if (p.passThrough != 1 || PrimaryPassThrough() != 1) return "building it changed the byte";
    if ((void*)&p.passThrough != (void*)&p) return "passThrough is not the first byte";
    tavo::test::SetEnv("TAVO_OPTIONS", "+write", 1);
    GlobalOptions::LoadFromEnvironment(p, false);
    if (PrimaryPassThrough() != 0 || p.writeEnabled != 1) return "load did not switch on";
    // The setenv interposer's path: the new value is parsed again.
    tavo::test::SetEnv("TAVO_OPTIONS", "off uid=4", 1);
    (void)GlobalOptions::ApplyOptionsText(p, getenv("TAVO_OPTIONS"), true, true, " ");
    if (PrimaryPassThrough() != 2 || p.uid != 4) return "changed TAVO_OPTIONS not parsed";
    // unsetenv: removing the variable takes the `off` back.
    tavo::test::UnsetEnv("TAVO_OPTIONS");
    GlobalOptions::ReloadFromEnvironment(p, "TAVO_OPTIONS");
    if (PrimaryPassThrough() != 0) return "removal did not switch back on";
    (void)GlobalOptions::ApplyOptionsText(p, "off", true, true, " ");
    GlobalOptions::ReloadFromEnvironment(p, nullptr);  // clearenv
    if (PrimaryPassThrough() != 0) return "clearenv did not switch back on";
    return "";
  });
}

TEST(OptionsLoader, UnsetOptionsStillAppliesDebugAndMount) {
  RecordingHooks hooks;
  ScopedEnv options("TAVO_OPTIONS", nullptr);
  ScopedEnv debug("TAVO_DEBUG", "log");
  ScopedEnv mount("TAVO_MOUNT", "");
  ScopedEnv cwd("__TAVO_PWD__", "s3://b/dir");
  GlobalOptions r;
  r.passThrough = 1;
  GlobalOptions::LoadFromEnvironment(r, false);
  EXPECT_EQ(r.passThrough, 0);
  EXPECT_EQ(r.debugFlags, 1);
  EXPECT_EQ(r.mountMode, 1);
  EXPECT_EQ(RecordingHooks::Only("cwd"), (Calls{"cwd:s3://b/dir"}));

  // A detached record never moves the working directory.
  RecordingHooks::Calls().clear();
  GlobalOptions d = DetachedOptions();
  GlobalOptions::LoadFromEnvironment(d, false);
  EXPECT_TRUE(RecordingHooks::Only("cwd").empty());
}

// An inherited cloud working directory is applied after the options, whose
// schemes it may need (here the test back ends), and only once.
TEST(OptionsLoader, InheritedCwdFollowsTheOptions) {
  RecordingHooks hooks;
  {
    // The first load of a process pushes every default once; not this case.
    GlobalOptions first;
    GlobalOptions::LoadFromEnvironment(first, false);
    RecordingHooks::Calls().clear();
  }
  ScopedEnv options("TAVO_OPTIONS", "+debugtest");
  ScopedEnv cwd("__TAVO_PWD__", "testLocal://?/tmp");
  GlobalOptions r;
  GlobalOptions::LoadFromEnvironment(r, false);
  Calls order;
  for (const std::string& call : RecordingHooks::Calls())
    if (call.rfind("cwd:", 0) == 0 || call.rfind("testfs:", 0) == 0) order.push_back(call);
  EXPECT_EQ(order, (Calls{"testfs:1", "cwd:testLocal://?/tmp"}));
}

TEST(OptionsLoader, PerProgramUnloadList) {
  ScopedEnv options("TAVO_OPTIONS", nullptr);
  char* saved = program_invocation_short_name;
  struct Case {
    const char* program;  // a path given as the program name, or null for /proc/self/exe
    const char* options;
    uint8_t passThrough;
  } cases[] = {
      {"/usr/bin/gdb", "cloudrootover=exact", 4},
      {"/usr/xbin/gdb", "cloudrootover=exact", 0},
      {"/usr/bin/gdb", "", 0},  // no cloud-root override: everything is intercepted
      {"/usr/bin/gdb", "cloudrootover=exact -cloudrootoverunload", 0},
      {nullptr, "cloudrootover=/mnt cloudrootoverunload=*_test", 4},
      {nullptr, "cloudrootover=/mnt", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program ? c.program : "<exe>") + " " + c.options);
    std::string program = c.program ? c.program : "";
    if (c.program) program_invocation_short_name = program.data();
    ScopedEnv set("TAVO_OPTIONS", c.options);
    GlobalOptions r = DetachedOptions();
    GlobalOptions::LoadFromEnvironment(r, false);
    program_invocation_short_name = saved;
    EXPECT_EQ(r.passThrough, c.passThrough);
  }
}

TEST(OptionsLoader, EnvironmentHooks) {
  RecordingHooks hooks;
  GlobalOptions r;
  {
    ScopedEnv debug("TAVO_DEBUG", "log+stacktrace");
    GlobalOptions::OnEnvChanged(r, false, "TAVO_DEBUG", "log+stacktrace");
  }
  EXPECT_EQ(r.debugFlags, 0x5);
  {
    ScopedEnv mount("TAVO_MOUNT", "1");
    GlobalOptions::OnEnvChanged(r, false, "TAVO_MOUNT", "1");
  }
  EXPECT_EQ(r.mountMode, 1);
  GlobalOptions::OnEnvChanged(r, false, "OTHER", "x");  // other names change nothing
  r.mountMode = 0;
  {
    ScopedEnv mount("TAVO_MOUNT", "1");
    GlobalOptions::OnEnvChanged(r, false, nullptr, nullptr);  // no name: every variable
  }
  EXPECT_EQ(r.mountMode, 1);
  {
    ScopedEnv cwd("__TAVO_PWD__", nullptr);
    GlobalOptions::OnEnvChanged(r, false, "__TAVO_PWD__", nullptr);
  }
  GlobalOptions::OnEnvRemoved(r, "PWD");
  r.passThrough = 2;
  GlobalOptions::ReloadFromEnvironment(r, "PWD");
  EXPECT_EQ(r.passThrough, 2);  // only TAVO_OPTIONS takes an `off` back
  GlobalOptions::OnEnvRemoved(r, "TAVO_DEBUG");
  EXPECT_EQ(r.debugFlags, 0x4);
  EXPECT_EQ(RecordingHooks::Only("cwd"), (Calls{"cwd:", "cwd:", "cwd:<none>", "cwd:<none>"}));
}

TEST(OptionsLoader, EnvironmentNames) {
  EXPECT_TRUE(IsOptionsEnvName("TAVO_OPTIONS"));
  EXPECT_FALSE(IsOptionsEnvName("TAVO_OPTIONSX"));
  for (const char* n : {"TAVO_DEBUG", "PWD", "QK_TLS_DEBUG"}) EXPECT_TRUE(IsDebugEnvName(n)) << n;
  for (const char* n : {"TAVO_OPTIONS", "pwd", "TAVO_DEBUG_OUTDIR", ""}) EXPECT_FALSE(IsDebugEnvName(n)) << n;
  EXPECT_FALSE(IsDebugEnvName(nullptr));
  EXPECT_STREQ(IsOptionsAssignment("TAVO_OPTIONS=+write off"), "+write off");
  EXPECT_STREQ(IsOptionsAssignment("TAVO_OPTIONS="), "");
  EXPECT_EQ(IsOptionsAssignment("TAVO_OPTIONS"), nullptr);
  EXPECT_EQ(IsOptionsAssignment("XTAVO_OPTIONS=a"), nullptr);

  GlobalOptions r = DetachedOptions();
  {
    ScopedEnv set("TAVO_MY_OPTS", "uid=8");
    EXPECT_TRUE(ApplyOptionsFromEnvVar(r, "TAVO_MY_OPTS", false));
  }
  EXPECT_EQ(r.uid, 8);
  EXPECT_FALSE(ApplyOptionsFromEnvVar(r, "TAVO_MY_OPTS", false));
}

TEST(RuntimeSettings, PushCopiesTheRecordAndCallsEverySetter) {
  RecordingHooks hooks;
  GlobalOptions r;
  (void)GlobalOptions::ApplyOptionsText(
      r,
      "uid=5 gid=6 filemode=600 dirmode=700 symlinks retry-multiplier=3 cachecleansearch=10 "
      "cachecleandelete=20 async-close-size=1m cachehome=/a/;/b/ clouddirtimeout=30",
      false, true, " ");
  const RuntimeSettings& s = RuntimeSettings::Instance();
  EXPECT_EQ(s.dirTimeout, 30);
  EXPECT_EQ(s.uid, 5);
  EXPECT_EQ(s.gid, 6);
  EXPECT_EQ(s.fileMode, 0600);
  EXPECT_EQ(s.dirMode, 0700);
  EXPECT_EQ(s.posixOverride, 1);
  EXPECT_FLOAT_EQ(s.retryFactor, 3.0f);
  EXPECT_EQ(s.storeCleanSearch, 10);
  EXPECT_EQ(s.storeCleanDelete, 20);
  EXPECT_EQ(s.blockInCloseBytes, 1 << 20);
  EXPECT_EQ(RuntimeSettings::CacheHomeSnapshot(), "/a/;/b/");
  // The last push (clouddirtimeout) hands every value to the setters, in order.
  const Calls& all = RecordingHooks::Calls();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(Calls(all.end() - 4, all.end()),
            (Calls{"expiry:30000", "folders:/a/;/b/", "limits:10,20", "retry:3.000000"}));

  // "default" restores 60 seconds and pushes again.
  (void)GlobalOptions::ApplyOptionsText(r, "clouddirtimeout=default", false, true, " ");
  EXPECT_EQ(s.dirTimeout, 60);
  EXPECT_EQ(RecordingHooks::Only("expiry").back(), "expiry:60000");
}

TEST(RuntimeSettings, DetachedRecordsDoNotPush) {
  RecordingHooks hooks;
  GlobalOptions live;
  (void)GlobalOptions::ApplyOptionsText(live, "clouddirtimeout=25", false, true, " ");
  GlobalOptions d = DetachedOptions();
  (void)GlobalOptions::ApplyOptionsText(d, "clouddirtimeout=99 cachehome=/x/ -s3 debugtest", false,
                                        true, " ");
  EXPECT_EQ(d.cloudDirTimeout, 99);
  EXPECT_EQ(d.testFileSystems, 0);
  EXPECT_EQ(RuntimeSettings::Instance().dirTimeout, 25);
  EXPECT_EQ(RecordingHooks::Only("expiry"), Calls{"expiry:25000"});
  EXPECT_TRUE(RecordingHooks::Only("s3").empty());
  EXPECT_TRUE(RecordingHooks::Only("testfs").empty());
}

// The block once borrowed the record's folder text: a push from a record
// that then went away left readers with freed memory. It keeps a copy now.
TEST(RuntimeSettings, FolderListOutlivesTheRecordItCameFrom) {
  {
    GlobalOptions r;
    r.cacheHome = std::string(64, 'f') + "/;/dev/shm/";
    (void)GlobalOptions::PushRuntimeSettings(r);
  }
  EXPECT_EQ(RuntimeSettings::CacheHomeSnapshot(), std::string(64, 'f') + "/;/dev/shm/");
}

// A later push of the same text used to put the exclusive-write set back to
// its two defaults; the user's set now survives every push.
TEST(RuntimeSettings, ExclusiveWriteSetSurvivesLaterPushes) {
  GlobalOptions r;
  (void)GlobalOptions::ApplyOptionsText(r, "exclwrite=db:lock uid=3 cachehome=/c/", false, true, " ");
  EXPECT_EQ(RuntimeSettings::ExclWriteSnapshot(), (std::set<std::string>{"db", "lock"}));
  (void)GlobalOptions::PushRuntimeSettings(r);
  EXPECT_EQ(RuntimeSettings::ExclWriteSnapshot(), (std::set<std::string>{"db", "lock"}));
  // Back to the defaults with a reset (pushed by the next text's pre-step).
  (void)GlobalOptions::ApplyOptionsText(r, "+reset", false, true, " ");
  (void)GlobalOptions::ApplyOptionsText(r, "uid=1", false, true, " ");
  EXPECT_EQ(RuntimeSettings::ExclWriteSnapshot(), (std::set<std::string>{"lck", "prlock"}));
}

TEST(RuntimeSettings, OptionCallbacksAndFullPush) {
  (void)GetGlobalOptions();  // cloudroot acts once the primary record exists
  RecordingHooks hooks;
  GlobalOptions r;
  (void)GlobalOptions::ApplyOptionsText(r, "-s3 +gs az http debugtest cloudroot=/r/ cloudrootover=/m",
                                        false, true, " ");
  EXPECT_EQ(r.testFileSystems, 1);
  EXPECT_EQ(RecordingHooks::Calls(),
            (Calls{"s3:0", "gs:1", "az:1", "testfs:1", "cloudroot:r", "cloudroot:r"}));
  // Parses without apply call nothing.
  RecordingHooks::Calls().clear();
  (void)GlobalOptions::ApplyOptionsText(r, "-s3 debugtest", false, false, " ");
  EXPECT_TRUE(RecordingHooks::Calls().empty());

  GlobalOptions::PushAllOptionSettings(r);
  const Calls& all = RecordingHooks::Calls();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(Calls(all.end() - 4, all.end()), (Calls{"testfs:0", "s3:1", "az:1", "gs:1"}));
}

}  // namespace
