// The migration worker: which entries of the folder it picks, the object
// names it makes, and that every refusal or failure leaves the local file
// whole under its name with no object behind.
#include "twine/MigrationWorker.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <string>
#include <string_view>
#include <thread>

#include "clientfs/TestLocalClientFS.h"
#include "common/SyncPoint.h"
#include "tests/twine/TwineFolder.h"

namespace tavo::test {
namespace {

constexpr int64_t kMinSize = 1000;

// Runs action once when the worker reaches step.
class AtStep : public tavo::SyncPointHandler {
 public:
  // A later AtStep passes the steps it does not act on to this one.
  AtStep(std::string_view step, std::function<void()> action)
      : step_(step), action_(std::move(action)), outer_(current_) {
    current_ = this;
    tavo::SetSyncPointHandler(this);
  }
  ~AtStep() override {
    current_ = outer_;
    tavo::SetSyncPointHandler(outer_);
  }
  void Reached(std::string_view name) override {
    if (name == step_ && action_)
      std::exchange(action_, nullptr)();
    else if (outer_)
      outer_->Reached(name);
  }

 private:
  static inline AtStep* current_ = nullptr;
  std::string_view step_;
  std::function<void()> action_;
  AtStep* outer_;
};

// Times of a file set an hour back; only its change time stays new.
void AgeBack(const std::string& path) {
  struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class MigrationWorkerTest : public ::testing::Test {
 protected:
  // Minimum age 1 s: files made in a test qualify once their change time
  // is two seconds old.
  void SetUp() override {
    manager_ = folder_.Manager(true, false, kMinSize, 1);
    worker_ = std::make_unique<twine::TTFSMigrateToObjectWorker>(manager_.get());
  }
  std::string Big(const std::string& name, size_t size = kMinSize + 1) {
    WriteFileText(folder_.Path(name), std::string(size, 'b'));
    AgeBack(folder_.Path(name));
    return folder_.Path(name);
  }
  static void LetChangeTimesAge() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }
  bool LocalAndWhole(const std::string& name, size_t size = kMinSize + 1) {
    struct stat st;
    return lstat(folder_.Path(name).c_str(), &st) == 0 && st.st_size == static_cast<off_t>(size) &&
           lstat(folder_.Shadow(name).c_str(), &st) != 0 && TwineFolder::Names(folder_.cloudDir()).empty();
  }

  TwineFolder folder_;
  std::unique_ptr<twine::TTFSSynchronizerManager> manager_;
  std::unique_ptr<twine::TTFSMigrateToObjectWorker> worker_;
};

TEST_F(MigrationWorkerTest, PicksOnlyLargeOldPlainSingleLinkedFiles) {
  Big("over");
  Big("exact", kMinSize);
  Big("exec");
  ASSERT_EQ(chmod(folder_.Path("exec").c_str(), 0744), 0);
  Big("linked");
  ASSERT_EQ(link(folder_.Path("linked").c_str(), folder_.Path("second").c_str()), 0);
  ASSERT_EQ(mkdir(folder_.Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink(folder_.Path("over").c_str(), folder_.Path("symlink").c_str()), 0);
  Big(std::string(twine::kShadowMarker) + "marked");
  Big(".dotted");
  LetChangeTimesAge();
  Big("recent");  // its change time is new
  struct {
    const char* name;
    bool candidate;
  } cases[] = {
      {"over", true},     {"exact", false},  {"exec", false},    {"linked", false},  {"dir", false},
      {"symlink", false}, {".dotted", true}, {"recent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(worker_->IsCandidate(folder_.Path(c.name), c.name), c.candidate);
  }
  const std::string marked = std::string(twine::kShadowMarker) + "marked";
  EXPECT_FALSE(worker_->IsCandidate(folder_.Path(marked), marked));
}

TEST_F(MigrationWorkerTest, ObjectsAreNamedByFolderSecondAndNameAndCloudFoldersAreMade) {
  ASSERT_EQ(mkdir(folder_.Path("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(folder_.Path("a/b").c_str(), 0755), 0);
  const std::string top = Big("x");
  const std::string deep = Big("a/b/y");
  EXPECT_EQ(worker_->ObjectUriFor(top, 17), folder_.cloudRoot() + "17.x");
  EXPECT_EQ(worker_->ObjectUriFor(deep, 17), folder_.cloudRoot() + "a/b/17.y");
  LetChangeTimesAge();

  const int64_t before = time(nullptr);
  ASSERT_TRUE(worker_->MigrateFile(top));
  ASSERT_TRUE(worker_->MigrateFile(deep));
  for (const auto& [name, folder] : {std::pair{"x", ""}, std::pair{"a/b/y", "a/b/"}}) {
    SCOPED_TRACE(name);
    std::string uri = twine::ReadShadowUri(folder_.Shadow(name));
    std::string base = std::string(name).substr(std::string(name).rfind('/') + 1);
    ASSERT_EQ(uri.rfind(folder_.cloudRoot() + folder, 0), 0u) << uri;
    std::string last = uri.substr(folder_.cloudRoot().size() + strlen(folder));
    EXPECT_GE(std::stoll(last), before);
    EXPECT_EQ(last.substr(last.find('.')), "." + base);
    EXPECT_EQ(folder_.Content(name), std::string(kMinSize + 1, 'b'));
  }
}

// Every refusal leaves the file where it was and no object in the cloud.
TEST_F(MigrationWorkerTest, ARefusedOrFailedMigrationKeepsTheLocalFile) {
  Big("read");
  Big("locked");
  Big("open");
  Big("grows");
  LetChangeTimesAge();

  {  // read after its selection
    AtStep touch("twine.source.locked", [&] {
      struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
      (void)utimensat(AT_FDCWD, folder_.Path("read").c_str(), times, 0);
    });
    EXPECT_FALSE(worker_->MigrateFile(folder_.Path("read")));
    EXPECT_TRUE(LocalAndWhole("read"));
  }
  {  // another open file description holds a lock on it
    int fd = open(folder_.Path("locked").c_str(), O_RDONLY);
    struct flock l{};
    l.l_type = F_RDLCK;
    l.l_start = 1;
    l.l_len = 1;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &l), 0);
    EXPECT_FALSE(worker_->MigrateFile(folder_.Path("locked")));
    EXPECT_TRUE(LocalAndWhole("locked"));
    close(fd);
  }
  {  // open in this process
    auto s = manager_->GetOrAddSynchronizer(folder_.Path("open"), true);
    auto handle = s->AcquireOpenHandle(O_RDONLY);
    ASSERT_TRUE(handle.ok);
    EXPECT_FALSE(worker_->MigrateFile(folder_.Path("open")));
    EXPECT_TRUE(LocalAndWhole("open"));
    s->RemoveHandle(handle.index);
  }
  {  // appended to while its bytes are copied
    AtStep append("twine.shadow.temporary", [&] {
      int fd = open(folder_.Path("grows").c_str(), O_WRONLY | O_APPEND);
      (void)!write(fd, "more", 4);
      close(fd);
    });
    EXPECT_FALSE(worker_->MigrateFile(folder_.Path("grows")));
    EXPECT_TRUE(LocalAndWhole("grows", kMinSize + 5));
  }
}

// A cloud whose object files report a failed close (an upload that did not
// complete) after taking every byte.
class CloseFailsFS : public TestWrapLocalClientFS {
 public:
  std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags, mode_t mode, int options) override {
    auto inner = TestWrapLocalClientFS::remoteOpen(path, flags, mode, options);
    if (!inner || (flags & O_ACCMODE) == O_RDONLY) return inner;
    return std::make_unique<Failing>(std::move(inner));
  }

 private:
  struct Failing : ClientFile {
    explicit Failing(std::unique_ptr<ClientFile> f) : inner(std::move(f)) {}
    ssize_t read(void* b, size_t n) override { return inner->read(b, n); }
    ssize_t write(const void* b, size_t n) override { return inner->write(b, n); }
    int64_t lseek(int64_t o, int w) override { return inner->lseek(o, w); }
    int close() override {
      (void)inner->close();
      errno = EIO;
      return -1;
    }
    int flush() override { return inner->flush(); }
    int deferRead(int64_t o, int64_t l) override { return inner->deferRead(o, l); }
    ssize_t completeDeferredRead(int t, void* b) override { return inner->completeDeferredRead(t, b); }
    int deferredReadState() override { return inner->deferredReadState(); }
    int64_t size() override { return inner->size(); }
    std::unique_ptr<ClientFile> inner;
  };
};

TEST(MigrationWorker, AFailedObjectCloseRemovesTheObjectAndKeepsTheFile) {
  CloseFailsFS cloud;
  TwineFolder folder(&cloud, "");
  const std::string cloudRoot = "testLocal://?" + folder.cloudDir();
  auto manager = std::make_unique<twine::TTFSSynchronizerManager>();
  manager->Configure(folder.root(), "", cloudRoot, &cloud, true, kMinSize, 1);
  manager->ResolveDirectAccessPath();
  twine::TTFSMigrateToObjectWorker worker(manager.get());
  WriteFileText(folder.Path("f"), std::string(kMinSize + 1, 'c'));
  AgeBack(folder.Path("f"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  EXPECT_FALSE(worker.MigrateFile(folder.Path("f")));
  EXPECT_EQ(ReadFileText(folder.Path("f")), std::string(kMinSize + 1, 'c'));
  EXPECT_TRUE(TwineFolder::Names(folder.cloudDir()).empty());
  EXPECT_EQ(TwineFolder::Names(folder.root()), std::set<std::string>{"f"});
}

// An open of the file in this process while its bytes are copied used to
// go ahead on the local file, so what it wrote never reached the object;
// it now waits and then finds the file migrated.
TEST_F(MigrationWorkerTest, AnOpenDuringTheCopyWaitsForTheShadow) {
  const std::string path = Big("f");
  LetChangeTimesAge();
  std::atomic<bool> shadowInPlace{false};
  std::atomic<bool> openedBeforeTheShadow{false};
  std::atomic<int> stateAtOpen{-1};
  std::thread opener;
  {
    AtStep last("twine.source.removed", [&] { shadowInPlace = true; });
    AtStep open("twine.shadow.temporary", [&] {
      std::atomic<bool> started{false};
      opener = std::thread([&] {
        auto s = manager_->GetOrAddSynchronizer(path, true);
        started = true;
        auto handle = s->AcquireOpenHandle(O_RDWR);
        openedBeforeTheShadow = !shadowInPlace.load();
        stateAtOpen = s->state();
        if (handle.ok) s->RemoveHandle(handle.index);
      });
      while (!started.load()) std::this_thread::yield();
    });
    ASSERT_TRUE(worker_->MigrateFile(path));
  }
  opener.join();
  EXPECT_FALSE(openedBeforeTheShadow.load());
  EXPECT_EQ(stateAtOpen.load(), twine::TTFSSynchronizer::kMigrated);
}

}  // namespace
}  // namespace tavo::test
