// The option texts the system writes: a started program's TAVO_OPTIONS and a
// Twine folder's options file; the take-over of Twine settings.
#include <gtest/gtest.h>

#include "common/GlobalOptions.h"
#include "common/OptionsText.h"
#include "tests/common/OptionsTestSupport.h"

namespace {

using tavo::test::DetachedOptions;
using tavo::test::ScopedEnv;

// Changes the primary record for one test and puts it back.
class PrimaryTwine : public testing::Test {
 protected:
  // FormatOptionsText and RenderTwineOptionsFile take no record and draw on the primary one, so
  // the tests must change it in place. TearDown also runs after a failed expectation, so the copy
  // is put back then too.
  void SetUp() override { saved_ = primary(); }
  void TearDown() override { primary() = saved_; }
  static GlobalOptions& primary() { return GetGlobalOptions().primary; }

 private:
  GlobalOptions saved_;
};

// The folders are cleared first so that the result does not depend on what the primary record
// held. A null base counts as empty.
TEST_F(PrimaryTwine, ChildOptionTextWithoutTwineIsTheBase) {
  primary().twineLocalRoot.clear();
  primary().twineCloudRoot.clear();
  EXPECT_EQ(FormatOptionsText(" ", " \t\n"), " ");
  EXPECT_EQ(FormatOptionsText(nullptr, " \t\n"), "");
  EXPECT_EQ(RenderTwineOptionsFile(), "");
}

// The first delimiter joins the tags, so " \t\n" gives a space and "\n" a line for each. None is
// added after an empty base or one that already ends in a delimiter. An empty cloud folder is
// written as *.
TEST_F(PrimaryTwine, ChildOptionTextCarriesTheTwineTags) {
  (void)GlobalOptions::SetTwineFolders(primary(), "/loc", "");
  EXPECT_EQ(FormatOptionsText(" ", " \t\n"), " hfs=/loc/:*");
  EXPECT_EQ(FormatOptionsText("+write", " \t\n"), "+write hfs=/loc/:*");
  // Changing the field is enough to bring its tag into the text; twineSetMask is not touched here.
  primary().twineMinAge = 7200;
  primary().twineMinSize = 5;
  EXPECT_EQ(FormatOptionsText("", "\n"), "hfs=/loc/:*\ntwine_min_age=7200\ntwine_min_size=5");
}

// Single quotes are the normal choice, also for a value that begins with one. Inside, a single
// quote ends the value only if a delimiter follows: in /it's here/ an s follows, so single quotes
// still work, but in /a' b/ a space follows and would cut the value short, so double quotes are
// used.
TEST_F(PrimaryTwine, ValuesWithDelimitersAreQuotedSoTheParserReadsThemBack) {
  struct Case {
    const char* local;
    const char* written;
  } cases[] = {
      {"/plain/", "hfs=/plain/:*"},
      {"/a b/", "hfs='/a b/:*'"},
      {"'x/", "hfs=''x/:*'"},
      {"/it's here/", "hfs='/it's here/:*'"},
      {"/a' b/", "hfs=\"/a' b/:*\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    primary().twineLocalRoot = c.local;
    primary().twineCloudRoot.clear();
    const std::string text = FormatOptionsText("", " \t\n");
    EXPECT_EQ(text, c.written);
    GlobalOptions child = DetachedOptions();
    (void)GlobalOptions::ApplyOptionsText(child, text.c_str(), false, false, " ");
    EXPECT_EQ(child.twineLocalRoot, c.local);
  }
  // Values of tags that take no quotes are written the same way.
  primary().twineLocalRoot = "/l/";
  primary().twineExclExt = "a b";
  EXPECT_EQ(FormatOptionsText(" ", " \t\n"), " hfs=/l/:* twine_excl_ext='a b'");
}

TEST_F(PrimaryTwine, TwineOptionsFile) {
  (void)GlobalOptions::SetTwineFolders(primary(), "/loc/", "s3://b");
  primary().twineMinSize = 5;
  {
    ScopedEnv creds("TAVO_CREDENTIALS", "/etc/creds");
    EXPECT_EQ(RenderTwineOptionsFile(),
              "TAVO_CREDENTIALS=/etc/creds\nTAVO_OPTIONS=\nhfs=/loc/:s3://b/\ntwine_min_size=5\n");
  }
  // The null value removes the variable for this scope, so the credentials line must be gone
  // whatever the environment held.
  ScopedEnv creds("TAVO_CREDENTIALS", nullptr);
  EXPECT_EQ(RenderTwineOptionsFile(), "TAVO_OPTIONS=\nhfs=/loc/:s3://b/\ntwine_min_size=5\n");
}

TEST(TwineSettings, SetFoldersNormalises) {
  struct Case {
    const char* local;
    const char* cloud;
    const char* wantLocal;
    const char* wantCloud;
    uint64_t mask;
    bool both;
  } cases[] = {
      {"/a", "s3://b/c", "/a/", "s3://b/c/", 0x3, true},
      {"/a/", "*", "/a/", "", 0x1, false},
      {".", "gs://x/", "", "gs://x/", 0x2, false},
      {"", "", "", "", 0x0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    GlobalOptions r = DetachedOptions();
    // Both folder bits start set to show that they are worked out afresh: "/a/" with * ends with
    // 0x1. The unrelated 0x10 must survive.
    r.twineSetMask = 0x3 | 0x10;
    EXPECT_EQ(GlobalOptions::SetTwineFolders(r, c.local, c.cloud), c.both);
    EXPECT_EQ(r.twineLocalRoot, c.wantLocal);
    EXPECT_EQ(r.twineCloudRoot, c.wantCloud);
    EXPECT_EQ(r.twineSetMask, c.mask | 0x10);
    EXPECT_EQ(r.cloudRootOverMode, 5);
  }
  GlobalOptions r = DetachedOptions();
  r.cloudRootOverMode = 2;
  (void)GlobalOptions::SetTwineFolders(r, "/a", "");
  EXPECT_EQ(r.cloudRootOverMode, 2);
}

TEST(TwineSettings, ApplyTakesOnlyWhatTheTargetLacks) {
  GlobalOptions source = DetachedOptions();
  (void)GlobalOptions::ApplyOptionsText(source, "hfs=/src:s3://b twine_min_age=1m twine_excl_ext=.x",
                                        false, false, " ");
  GlobalOptions target = DetachedOptions();
  (void)GlobalOptions::ApplyOptionsText(target, "twine_excl_ext=.keep", false, false, " ");
  EXPECT_TRUE(ApplyTwineOptions(target, source));
  EXPECT_EQ(target.twineLocalRoot, "/src/");
  EXPECT_EQ(target.twineCloudRoot, "s3://b/");
  EXPECT_EQ(target.twineMinAge, 60);
  EXPECT_EQ(target.twineExclExt, ".keep");
  // Folders and age came from the source, while 0x10 was the target's own. No tag used here sets
  // 0x80 by itself; it appears with the take-over.
  EXPECT_EQ(target.twineSetMask, 0x1u | 0x2 | 0x8 | 0x10 | 0x80);

  GlobalOptions only_local = DetachedOptions();
  (void)GlobalOptions::SetTwineFolders(only_local, "/l", "");
  GlobalOptions empty = DetachedOptions();
  // A source with a local folder but no cloud folder gives false.
  EXPECT_FALSE(ApplyTwineOptions(empty, only_local));
}

}  // namespace
