// kill -9 at each named step of a migration, a copy-back and its finish:
// afterwards the path still reads its original bytes, local or migrated,
// and the next start of the migrating process's manager clears every
// leftover (temporaries, a shadow beside its local file and its object),
// so that no object stays that no shadow names.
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

}  // namespace
}  // namespace tavo::test
