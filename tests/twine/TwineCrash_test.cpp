// kill -9 at each named step of a migration, a copy-back and its finish:
// afterwards the path still reads its original bytes, local or migrated,
// and the next start of the migrating process's manager clears every
// leftover (temporaries, a shadow beside its local file and its object),
// so that no object stays that no shadow names. A rename between a
// migrated file and a local one, killed at any step, keeps the moved
// file's data under its old or its new name.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <string_view>

#include "common/SyncPoint.h"
#include "tests/twine/TwineFolder.h"
#include "tests/twine/TwineProcesses.h"

namespace tavo::test {
namespace {

class KillAt : public tavo::SyncPointHandler {
 public:
  explicit KillAt(std::string_view step) : step_(step) {}
  void Reached(std::string_view name) override {
    if (name == step_) raise(SIGKILL);
  }

 private:
  std::string_view step_;
};

std::string Original() {
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += std::to_string(i * 7919) + ",";
  return text;
}

TEST(TwineCrash, AKillAtAnyStepLosesNothingAndTheNextStartClearsWhatItLeft) {
  struct {
    const char* step;
    bool copyBack;  // killed while bringing a migrated file back, else while migrating it
  } cases[] = {
      {"twine.source.locked", false},    {"twine.shadow.temporary", false},     {"twine.object.written", false},
      {"twine.shadow.named", false},
      {"twine.source.removed", false},   {"twine.copy.temporary", true},        {"twine.copy.complete", true},
      {"twine.finish.copied", true},     {"twine.finish.object-removed", true},
  };
  const std::string original = Original();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TwineFolder folder;
    std::string uri = folder.UriFor("f");
    if (c.copyBack) {
      ASSERT_FALSE(folder.Migrated("f", original).empty());
    } else {
      WriteFileText(folder.Path("f"), original);
    }
    Child child([&] {
      KillAt kill(c.step);
      tavo::SetSyncPointHandler(&kill);
      if (!c.copyBack) return twine::MigrateFileToObject(folder.Path("f"), uri, folder.cloud()) ? 0 : 2;
      auto m = folder.Manager(false);
      auto s = m->GetOrAddSynchronizer(folder.Path("f"), true);
      return s->ForceMigrateToFile(0, false) ? 0 : 3;
    });
    ASSERT_EQ(child.Result(), 128 + SIGKILL);
    EXPECT_EQ(folder.Content("f"), original);

    auto next = folder.Manager(true);
    next->Stop();
    EXPECT_EQ(folder.Content("f"), original);
    for (const std::string& name : TwineFolder::Names(folder.root())) {
      if (!twine::IsHiddenTwineName(name)) continue;
      EXPECT_EQ(name, std::string(twine::kShadowMarker) + "f") << "a leftover";
      struct stat st;
      EXPECT_NE(lstat(folder.Path("f").c_str(), &st), 0) << "a shadow beside its local file";
    }
    EXPECT_TRUE(folder.UnnamedObjects().empty());
  }
}

// A migrated file renamed onto a local one used to have its shadow moved
// beside the target's still-present file; killed there, the next start took
// that shadow for a leftover and removed the object: the data was gone.
TEST(TwineCrash, AKillAtAnyStepOfARenameKeepsTheDataUnderTheOldOrTheNewName) {
  struct {
    const char* step;
    bool fromMigrated, toMigrated;
  } cases[] = {
      {"twine.rename.target-aside", true, false},
      {"twine.rename.shadow-moved", true, false},
      {"twine.replace.file-moved", false, true},
  };
  const std::string original = Original();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TwineFolder folder;
    auto make = [&](const std::string& name, const std::string& text, bool migrated) {
      if (migrated) return !folder.Migrated(name, text).empty();
      WriteFileText(folder.Path(name), text);
      return true;
    };
    ASSERT_TRUE(make("from", original, c.fromMigrated));
    ASSERT_TRUE(make("to", "old target", c.toMigrated));
    Child child([&] {
      KillAt kill(c.step);
      tavo::SetSyncPointHandler(&kill);
      auto m = folder.Manager(false);
      (void)m->Rename(folder.Path("from"), folder.Path("to"));
      return 2;
    });
    ASSERT_EQ(child.Result(), 128 + SIGKILL);
    auto kept = [&] { return folder.Content("to") == original || folder.Content("from") == original; };
    EXPECT_TRUE(kept());

    auto next = folder.Manager(true);
    next->Stop();
    EXPECT_TRUE(kept());
    for (const std::string& name : TwineFolder::Names(folder.root())) {
      if (!twine::IsHiddenTwineName(name)) continue;
      std::string inner = name.substr(twine::kShadowMarker.size());
      EXPECT_FALSE(twine::IsHiddenTwineName(inner)) << "a leftover";
      struct stat st;
      EXPECT_NE(lstat(folder.Path(inner).c_str(), &st), 0) << "a shadow beside its local file " << inner;
    }
    EXPECT_TRUE(folder.UnnamedObjects().empty());
  }
}

// The next start used to remove the object of any hidden name that looked
// like a leftover: the shadow of a file whose own name ends like a
// temporary's, or a stale shadow that names another file's object.
TEST(TwineCrash, TheNextStartKeepsEveryObjectThatAShadowStillNames) {
  TwineFolder folder;
  const std::string original = Original();
  for (const char* name : {"a.migrated", "b.1.2.migrate"}) ASSERT_FALSE(folder.Migrated(name, original).empty());
  ASSERT_FALSE(folder.Migrated("d", original).empty());
  WriteFileText(folder.Path("c"), "local");
  WriteFileText(folder.Shadow("c"), ReadFileText(folder.Shadow("d")));  // a stale shadow naming d's object

  auto next = folder.Manager(true, true, int64_t{1} << 40);  // clears, and migrates nothing
  next->Stop();
  for (const char* name : {"a.migrated", "b.1.2.migrate", "d"}) EXPECT_TRUE(folder.Content(name) == original) << name;
  EXPECT_EQ(folder.Content("c"), "local");
  struct stat st;
  EXPECT_NE(lstat(folder.Shadow("c").c_str(), &st), 0) << "the stale shadow stays";
}

}  // namespace
}  // namespace tavo::test
