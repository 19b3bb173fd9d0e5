// The context's fork handlers on a private context: which files and which
// router steps are called, in which order, how often, and that the tables
// are usable again in parent and child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/ContextFixture.h"

using namespace tavo::test;

namespace {

// What the fork steps did, in order; the router's steps are plain
// function pointers, so the record is global.
std::vector<std::string> g_events;

void Record(const std::string& event) { g_events.push_back(event); }

// An in-memory file that records its fork calls under its own tag; a test
// may add a step to its prepare call.
class ForkRecordingFile : public MemoryClientFile {
 public:
  explicit ForkRecordingFile(std::string tag) : MemoryClientFile("s3://b/" + tag), tag_(tag) {}
  void forkPrepare() override {
    Record(tag_ + " prepare");
    if (onPrepare) onPrepare();
  }
  void forkChild(std::shared_ptr<void> ref) override {
    Record(tag_ + (ref ? " child+ref" : " child"));
  }
  void forkParent() override { Record(tag_ + " parent"); }
  std::function<void()> onPrepare;

 private:
  std::string tag_;
};

class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    RouterForkSteps steps;
    steps.lockCloudMutex = [] { Record("router lock"); };
    steps.unlockCloudMutex = [] { Record("router unlock"); };
    steps.storePrepare = [] { Record("store prepare"); };
    steps.storeChild = [] { Record("store child"); };
    steps.storeParent = [] { Record("store parent"); };
    ctx->Selector().SetForkSteps(steps);
  }

  std::shared_ptr<HandleClientFile> Register(const std::string& tag,
                                             ForkRecordingFile** file = nullptr) {
    auto recording = std::make_unique<ForkRecordingFile>(tag);
    if (file) *file = recording.get();
    std::string name = "s3://b/" + tag;
    auto h = ctx->RegisterNewHandle(
        std::make_unique<FakeHandleClientFile>(std::move(recording), -1, name, O_RDWR), O_RDWR,
        name, true, false);
    EXPECT_NE(h, nullptr);
    return h;
  }

  GlobalOptions settings = DefaultSettings();
  std::unique_ptr<AlternateFS> ctx = MakeContext(settings);
};

using Events = std::vector<std::string>;

// The files' calls of one step, a's and b's, in the order of their
// descriptors (the walk's order), which another thread's brief use of a
// low number may swap.
Events InDescriptorOrder(const std::shared_ptr<HandleClientFile>& a, const std::shared_ptr<HandleClientFile>& b,
                         const std::string& step) {
  return a->fd() < b->fd() ? Events{"a " + step, "b " + step} : Events{"b " + step, "a " + step};
}

Events Joined(Events first, const Events& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

TEST_F(ForkTest, ParentSeesEachFileOnceAroundTheRouterSteps) {
  auto a = Register("a");
  auto b = Register("b");
  // a behind a second descriptor still counts once.
  ASSERT_TRUE(ctx->InstallHandle(1500, a));

  ctx->onFork_enter();
  EXPECT_EQ(g_events, Joined(InDescriptorOrder(a, b, "prepare"), {"router lock", "store prepare"}));
  g_events.clear();
  ctx->onFork_parentResume();
  EXPECT_EQ(g_events, Joined(InDescriptorOrder(a, b, "parent"), {"store parent", "router unlock"}));

  // Both table mutexes are free again.
  EXPECT_EQ(ctx->LookupHandle(a->fd()), a);
  EXPECT_EQ(ctx->HandleRecordOf(a.get()).fds, (std::set<int>{a->fd(), 1500}));
  EXPECT_NE(Register("c"), nullptr);
}

TEST_F(ForkTest, ForkWithoutOpenFilesCallsOnlyTheRouter) {
  ctx->onFork_enter();
  ctx->onFork_parentResume();
  EXPECT_EQ(g_events, (Events{"router lock", "store prepare", "store parent", "router unlock"}));
}

TEST_F(ForkTest, ChildKeepsItsTablesAndGetsChildCallsOnly) {
  auto a = Register("a");
  ASSERT_TRUE(ctx->InstallHandle(1500, a));
  auto b = Register("b");
  ctx->onFork_enter();
  g_events.clear();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // No gtest assertions here: the exit code carries the verdict.
    ctx->onFork_childStart();
    bool ok = g_events == Joined({"store child", "router unlock"}, InDescriptorOrder(a, b, "child"));
    ok = ok && ctx->LookupHandle(a->fd()) == a && ctx->FindHandle(1500) == a;
    ok = ok && ctx->LookupHandle(b->fd()) == b;
    // The tables, the new registry and the new slots all work in the child.
    ok = ok && Register("c") != nullptr;
    ok = ok && ctx->CloseHandle(b->fd(), AlternateFS::kCloseDescriptor);
    _exit(ok ? 0 : 1);
  }
  ctx->onFork_parentResume();
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed";
  EXPECT_EQ(g_events, Joined(InDescriptorOrder(a, b, "parent"), {"store parent", "router unlock"}));
  // The child's close did not touch the parent's handle.
  EXPECT_EQ(ctx->LookupHandle(b->fd()), b);
}

// A file opened while the prepare walk runs was not prepared, so it gets
// no parent or child call either; the files that were still get theirs
// once, even if their descriptors were closed meanwhile.
TEST_F(ForkTest, FollowUpCallsReachExactlyThePreparedFiles) {
  ForkRecordingFile* file = nullptr;
  auto a = Register("a", &file);
  std::shared_ptr<HandleClientFile> late;
  file->onPrepare = [&] {
    late = Register("late");
    EXPECT_TRUE(ctx->CloseHandle(a->fd(), AlternateFS::kCloseDescriptor));
  };
  ctx->onFork_enter();
  ctx->onFork_parentResume();
  EXPECT_EQ(g_events, (Events{"a prepare", "router lock", "store prepare", "a parent",
                              "store parent", "router unlock"}));
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(ctx->LookupHandle(late->fd()), late);
}

// What escapes a fork step is reported on standard error and thrown on.
TEST_F(ForkTest, ExceptionsAreReportedAndThrownOn) {
  struct Silent : std::exception {
    const char* what() const noexcept override { return ""; }
  };
  const struct {
    const char* name;
    std::function<void()> raise;
    const char* report;
  } cases[] = {
      {"std", [] { throw std::runtime_error("boom"); },
       " Unhandled C++ std::exception boom in onFork_enter. Will fail now\n"},
      {"no what", [] { throw Silent(); },
       " Unhandled C++ std::exception <no-what> in onFork_enter. Will fail now\n"},
      {"other", [] { throw 7; },
       " Unhandled C++ exception (not std::) in onFork_enter. Will fail now\n"},
  };
  ForkRecordingFile* file = nullptr;
  auto a = Register("a", &file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file->onPrepare = c.raise;
    testing::internal::CaptureStderr();
    bool thrown = false;
    try {
      ctx->onFork_enter();
    } catch (...) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
    // The step failed before the tables were locked.
    EXPECT_EQ(ctx->LookupHandle(a->fd()), a);
  }
}

}  // namespace
