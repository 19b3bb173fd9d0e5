// How option texts combine: reset files, delta mode, the `off` forms with
// their per-program conditions, the banner, and the end-of-text switch.
#include <gtest/gtest.h>

#include <fstream>

#include "common/GlobalOptions.h"
#include "tests/common/OptionsTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

using tavo::test::CaptureStderrOf;
using tavo::test::DetachedOptions;
using tavo::test::RecordingHooks;

std::string Apply(GlobalOptions& r, const char* text, bool verbose = false) {
  return GlobalOptions::ApplyOptionsText(r, text, verbose, true, " ");
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

class OptionModes : public testing::Test {
 protected:
  void SetUp() override { (void)GetGlobalOptions(); }
};

TEST_F(OptionModes, EmptyTextSwitchesInterceptionOnAndChangesNothingElse) {
  GlobalOptions r = DetachedOptions();
  r.passThrough = 2;
  r.uid = 9;
  EXPECT_EQ(Apply(r, ""), "");
  EXPECT_EQ(r.passThrough, 0);
  EXPECT_EQ(r.uid, 9);
  // A null text runs only the pre-step and leaves the switch alone.
  r.passThrough = 2;
  EXPECT_EQ(Apply(r, nullptr), "");
  EXPECT_EQ(r.passThrough, 2);
}

TEST_F(OptionModes, ResetFileIsTheBaseOfEveryLaterText) {
  tavo::test::TempDir dir;
  const std::string file = dir / "opts";
  WriteFile(file, "uid=7\nwrite=9\n");
  GlobalOptions r = DetachedOptions();
  r.gid = 4;
  const std::string text = "+reset=" + file + " +symlinks";
  EXPECT_EQ(Apply(r, text.c_str()), "+reset='" + file + "' +symlinks");
  EXPECT_EQ(r.uid, 7);
  EXPECT_EQ(r.writeValue, 9);
  EXPECT_EQ(r.symlinks, 1);
  EXPECT_EQ(r.gid, -1);  // the reset started from the defaults
  EXPECT_EQ(r.resetActive, 1);
  EXPECT_EQ(r.resetFile, file);
  EXPECT_EQ(r.resetText, "uid=7\nwrite=9\n");

  // The next text starts again from the defaults plus the file.
  EXPECT_EQ(Apply(r, "gid=3"), "+reset='" + file + "' gid=3");
  EXPECT_EQ(r.uid, 7);
  EXPECT_EQ(r.gid, 3);
  EXPECT_EQ(r.symlinks, 0);
  EXPECT_EQ(r.resetActive, 1);

  // "-reset" leaves the mode; this text still started from the file.
  EXPECT_EQ(Apply(r, "-reset uid=1"), "");
  EXPECT_EQ(r.resetActive, 0);
  EXPECT_EQ(r.uid, 1);
  EXPECT_EQ(r.writeValue, 9);
  EXPECT_EQ(r.gid, -1);
  EXPECT_EQ(Apply(r, "gid=5"), "");
  EXPECT_EQ(r.uid, 1);
}

TEST_F(OptionModes, ResetFileNamesAndContents) {
  tavo::test::TempDir dir;
  WriteFile(dir / "rel", "gid=12");
  tavo::test::ScopedEnv config("TAVO_CONFIG_HOME", dir.path().c_str());

  GlobalOptions r = DetachedOptions();
  (void)Apply(r, "reset=rel");  // relative: under the configuration folder
  EXPECT_EQ(r.resetFile, dir / "rel");
  EXPECT_EQ(r.gid, 12);
  EXPECT_EQ(r.resetActive, 0);  // no sign: the previous state

  // A file that cannot be opened empties the text; an empty value empties both.
  r = DetachedOptions();
  r.resetText = "uid=3";
  EXPECT_EQ(Apply(r, "+reset=/nonexistent/x a"), "+reset='/nonexistent/x' a");
  EXPECT_EQ(r.resetText, "");
  EXPECT_EQ(Apply(r, "+reset= b"), "+reset b");
  EXPECT_EQ(r.resetFile, "");

  // Without a file the mode still resets every later text to the defaults.
  r = DetachedOptions();
  EXPECT_EQ(Apply(r, "+reset uid=2"), "+reset uid=2");
  EXPECT_EQ(Apply(r, "gid=4"), "+reset gid=4");
  EXPECT_EQ(r.uid, -1);
  EXPECT_EQ(r.gid, 4);
}

// A reset file whose text resets to the same file recursed until the stack
// overflowed; the chain of reset texts is now cut after a few levels.
TEST_F(OptionModes, SelfNamingResetFileDoesNotRecurseForever) {
  tavo::test::TempDir dir;
  const std::string file = dir / "loop";
  WriteFile(file, "+reset=" + file + "\nuid=6\n");
  GlobalOptions r = DetachedOptions();
  const std::string text = "+reset=" + file;
  const std::string err = CaptureStderrOf([&] { (void)Apply(r, text.c_str()); });
  EXPECT_NE(err.find("reset files nested too deeply"), std::string::npos) << err;
  EXPECT_EQ(r.uid, 6);
  EXPECT_EQ(r.resetActive, 1);
}

TEST_F(OptionModes, DeltaAccumulatesTheTextsInForce) {
  GlobalOptions r = DetachedOptions();
  EXPECT_EQ(Apply(r, "delta uid=1 +write"), "");
  EXPECT_EQ(r.deltaActive, 1);
  EXPECT_EQ(r.resetText, "delta uid=1 +write");

  EXPECT_EQ(Apply(r, "uid=5 gid=2"), "delta +write uid=5 gid=2");
  EXPECT_EQ(r.uid, 5);
  EXPECT_EQ(r.gid, 2);
  EXPECT_EQ(r.writeEnabled, 1);  // delta texts apply on top of the record

  EXPECT_EQ(Apply(r, "-delta"), "");
  EXPECT_EQ(r.deltaActive, 0);
  // A later reset or delta word is accepted and ignored.
  EXPECT_EQ(Apply(r, "uid=1 delta"), "");
  EXPECT_EQ(r.deltaActive, 0);
}

TEST_F(OptionModes, BannerShowsTheModeAndText) {
  GlobalOptions r = DetachedOptions();
  r.debugFlags = 1;
  EXPECT_EQ(CaptureStderrOf([&] { (void)Apply(r, "uid=1"); }),
            "Lumavault v26.03.1+b23574167: options \"uid=1\"\n");
  r.deltaActive = 1;
  r.resetText = "delta";
  EXPECT_EQ(CaptureStderrOf([&] { (void)Apply(r, "gid=1"); }),
            "Lumavault v26.03.1+b23574167: options +delta and \"gid=1\"\n");
  // The banner makes the parse verbose.
  r.deltaActive = 0;
  EXPECT_EQ(CaptureStderrOf([&] { (void)Apply(r, "zz"); }),
            "Lumavault v26.03.1+b23574167: options \"zz\"\n"
            "TAVO_OPTIONS: tag 'zz' ignored: Token not recognised\n");
}

TEST_F(OptionModes, OffSwitchesOffAndTheParseGoesOn) {
  GlobalOptions r = DetachedOptions();
  (void)Apply(r, "OFF +write");
  EXPECT_EQ(r.passThrough, 2);
  EXPECT_EQ(r.writeEnabled, 1);
  (void)Apply(r, "");
  EXPECT_EQ(r.passThrough, 0);

  (void)Apply(r, "off=mytag uid=3");
  EXPECT_EQ(r.offTag, "mytag");
  EXPECT_EQ(r.uid, 3);
  EXPECT_EQ(r.passThrough, 2);

  struct Case {
    const char* text;
    uint8_t reset, delta;
  } cases[] = {{"off=reset", 0, 0}, {"off=+reset", 1, 0}, {"off=delta", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    r = DetachedOptions();
    r.uid = 5;
    (void)Apply(r, c.text);
    EXPECT_EQ(r.uid, -1);
    EXPECT_EQ(r.resetActive, c.reset);
    EXPECT_EQ(r.deltaActive, c.delta);
    EXPECT_EQ(r.passThrough, 2);
    EXPECT_EQ(r.offTag, "");
  }
}

TEST_F(OptionModes, ConditionalOffByProgramName) {
  const std::string self = program_invocation_short_name;
  const std::string longer = "x" + self;
  struct Case {
    std::string text;
    bool off;     // interception switched off
    bool later;   // the word after it ("-cloud") took effect
    std::string message;
  } cases[] = {
      {"off=?" + self, true, false,
       "TAVO_OPTIONS: TURNING OFF ?" + self + " because program name is " + self + "\n"},
      {"off=?_test", true, false,  // a suffix of the name is that program
       "TAVO_OPTIONS: TURNING OFF ?_test because program name is " + self + "\n"},
      {"off=?other", false, true,
       "TAVO_OPTIONS: Skipping OFF ?other because program name is " + self + "\n"},
      {"off=!other", true, false,
       "TAVO_OPTIONS: TURNING OFF !other because program name is " + self + "\n"},
      {"off=!" + self, false, true,
       "TAVO_OPTIONS: Skipping OFF !" + self + " because program name is " + self + "\n"},
      {"off=?" + longer, false, true,
       "TAVO_OPTIONS: Skipping OFF ?" + longer + " because program name is short " + self + "\n"},
      {"off=!" + longer, true, false,
       "TAVO_OPTIONS: TURNING OFF !" + longer + " because program name is short " + self + "\n"},
      {"off=@?" + self, true, false, ""},
      {"off=@!other", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    GlobalOptions r = DetachedOptions();
    const std::string text = c.text + " -cloud";
    // The conditional messages do not depend on verbose.
    EXPECT_EQ(CaptureStderrOf([&] { (void)Apply(r, text.c_str()); }), c.message);
    EXPECT_EQ(r.passThrough, c.off ? 2 : 0);
    EXPECT_EQ(r.cloud, c.later ? 0 : 1);
  }
}

TEST_F(OptionModes, ConditionalOffWithoutProgramName) {
  char* saved = program_invocation_short_name;
  char empty[] = "";
  program_invocation_short_name = empty;
  GlobalOptions r = DetachedOptions();
  EXPECT_EQ(CaptureStderrOf([&] { (void)Apply(r, "off=?x -cloud"); }),
            "TAVO_OPTIONS: Skipping OFF ?x because program name is unset\n");
  EXPECT_EQ(r.passThrough, 0);
  r = DetachedOptions();
  // "!" switches off as the unconditional form would, and the parse goes on.
  EXPECT_EQ(CaptureStderrOf([&] { (void)Apply(r, "off=!x -cloud", true); }),
            "TAVO_OPTIONS: TURNING OFF !x because program name is unset\n");
  program_invocation_short_name = saved;
  EXPECT_EQ(r.passThrough, 2);
  EXPECT_EQ(r.offTag, "!x");
  EXPECT_EQ(r.cloud, 0);
}

TEST_F(OptionModes, OffCallsTheStatsCommandOnlyForThePrimaryWhileIntercepting) {
  RecordingHooks hooks;
  GlobalOptions r;  // not detached: callbacks run
  (void)Apply(r, "off=mytag");
  EXPECT_EQ(RecordingHooks::Only("stats"), std::vector<std::string>{"stats:mytag"});
  EXPECT_EQ(RecordingHooks::Only("mmap_term"), std::vector<std::string>{"mmap_term:1"});
  (void)Apply(r, "off");  // already off: no second shutdown
  EXPECT_EQ(RecordingHooks::Only("stats").size(), 1u);
  (void)Apply(r, "");
  (void)Apply(r, "off");
  EXPECT_EQ(RecordingHooks::Only("stats"), (std::vector<std::string>{"stats:mytag", "stats:"}));

  RecordingHooks::Calls().clear();
  GlobalOptions d = DetachedOptions();
  (void)Apply(d, "off");
  (void)GlobalOptions::ApplyOptionsText(r, "", false, true, " ");
  (void)GlobalOptions::ApplyOptionsText(r, "off", false, false, " ");  // apply off
  EXPECT_TRUE(RecordingHooks::Only("stats").empty());
}

}  // namespace
