// The registry of descriptors carried across exec and fork: its marks and
// duplicate links, vfork frames, the records an export writes and the
// take-over marks of a new owner, on a shared store in a temporary folder.
#include "interpose/exec/StoreRedirectedFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "interpose/context/ContextHooks.h"
#include "common/EnvMap.h"
#include "interpose/exec/SpRedirection.h"
#include "interpose/exec/SpawnDescriptorMap.h"
#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/support/ContextFixture.h"

using namespace tavo::test;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRedirectionStoreForTesting(store.store.get()); }
  void TearDown() override {
    SetRedirectionStoreForTesting(nullptr);
    for (int fd : opened) close(fd);
  }
  int Placeholder() {
    int fd = open("/dev/null", O_RDONLY | O_PATH);
    opened.push_back(fd);
    return fd;
  }
  void Put(int pid, int fd, const char* path, int flags, const SpKey128& parent = {}) {
    SpRedirectionPtr r = SpRedirection::New(path, pid, fd, flags, 0777, parent);
    ASSERT_TRUE(SpRedirection::PutRecord(SpRedirection::Key(pid, fd), r.get()));
  }
  const SpRedirection* Get(int pid, int fd) {
    refs.push_back(GetRedirectionRecord(SpRedirection::Key(pid, fd)));
    return refs.back().record;
  }

  sptest::TestStore store;
  StoreRedirectedFiles rf;
  std::vector<int> opened;
  std::vector<RedirectionRef> refs;
};

TEST_F(RegistryTest, MarksInBitmapAndOverflowAlike) {
  for (int fd : {0, 5, 4095, 4096, 70000, -7}) {
    SCOPED_TRACE(fd);
    // The lock-free "nothing to adopt" answer: only for a checked, plain
    // descriptor of the bitmap; everything else takes the full check.
    const bool quick = fd >= 0 && fd < RedirectedFdState::kBitmapFds;
    // The inline form, which the context asks first, answers the same.
    auto plain = [&](bool expected) {
      EXPECT_EQ(rf.CheckedAndPlain(fd), expected);
      EXPECT_EQ(rf.QuickCheckedAndPlain(fd), expected);
    };
    plain(false);
    EXPECT_TRUE(rf.MarkFd(fd));
    EXPECT_FALSE(rf.MarkFd(fd));
    EXPECT_FALSE(rf.IsFdRedirected(fd));
    plain(quick);
    rf.MarkFdRedirected(fd);
    EXPECT_TRUE(rf.IsFdRedirected(fd));
    plain(false);
    rf.UnmarkFdRedirected(fd);
    EXPECT_FALSE(rf.IsFdRedirected(fd));
    plain(quick);
    // A local open of a number that was redirected: plain again.
    rf.MarkFdRedirected(fd);
    rf.MarkFdPlain(fd);
    EXPECT_FALSE(rf.IsFdRedirected(fd));
    plain(quick);
  }
  // A local open of a number never checked marks it checked.
  for (int fd : {6, 70001}) {
    SCOPED_TRACE(fd);
    rf.MarkFdPlain(fd);
    EXPECT_FALSE(rf.MarkFd(fd));
    EXPECT_FALSE(rf.IsFdRedirected(fd));
  }
  EXPECT_FALSE(rf.MarkFd(-1));
  EXPECT_FALSE(rf.MarkFd(-100));
  rf.MarkFdRedirected(-1);
  EXPECT_FALSE(rf.IsFdRedirected(-1));
}

TEST_F(RegistryTest, DuplicateChainsEndAtTheirStartEvenInACycle) {
  rf.MarkFdRedirected(7);
  rf.LinkFd(5, 7);
  rf.LinkFd(7, 9);
  EXPECT_FALSE(rf.IsFdRedirected(7));  // a link is not yet a redirection
  EXPECT_EQ(rf.ResolveLinkedFd(9), 5);
  EXPECT_EQ(rf.ResolveLinkedFd(5), 5);
  rf.LinkFd(9, 5);  // 5 -> 9 -> 7 -> 5
  EXPECT_EQ(rf.ResolveLinkedFd(9), 5);
}

TEST_F(RegistryTest, PlaceholdersAreRecognisedOnceOnly) {
  int p = Placeholder();
  int plain = open("/dev/null", O_RDONLY);
  opened.push_back(plain);
  EXPECT_TRUE(rf.PeekFdRedirected(p));  // peeking marks it redirected, not checked
  EXPECT_TRUE(rf.CheckFdRedirected(p));
  EXPECT_FALSE(rf.CheckFdRedirected(plain));
  EXPECT_FALSE(rf.PeekFdRedirected(plain));  // checked: not tested again
}

// Two threads that check an inherited placeholder at once both find it
// redirected. A thread that read the redirected mark before the other set
// it, then found the checked mark the other set after it, took the
// placeholder for a plain descriptor (EBADF under `sort < a > out`). The
// other thread's whole check runs inside that window here.
StoreRedirectedFiles* g_windowRegistry = nullptr;
int g_windowOpens = 0;

void CheckOnAnotherThread(int fd) {
  if (g_windowOpens++ != 0) return;  // only the first thread's window
  std::thread([fd] { EXPECT_TRUE(g_windowRegistry->CheckFdRedirected(fd)); }).join();
}

TEST_F(RegistryTest, PlaceholderCheckedOnTwoThreadsAtOnceIsRedirectedForBoth) {
  int p = Placeholder();
  const struct {
    const char* name;
    bool (StoreRedirectedFiles::*first)(int);
  } cases[] = {{"check", &StoreRedirectedFiles::CheckFdRedirected},
               {"peek", &StoreRedirectedFiles::PeekFdRedirected}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRedirectedFiles fresh;
    g_windowRegistry = &fresh;
    g_windowOpens = 0;
    SetCheckWindowHookForTesting(CheckOnAnotherThread);
    const bool redirected = (fresh.*c.first)(p);
    SetCheckWindowHookForTesting(nullptr);
    EXPECT_EQ(g_windowOpens, 2);  // both threads passed through the window
    EXPECT_TRUE(redirected);
  }
}

TEST_F(RegistryTest, VforkFrameRestoresStateAndHandsBackTheChildsAdoptions) {
  rf.MarkFdRedirected(5);
  rf.AddAdoptedFd(3);
  size_t pids = rf.OwnerPids().size();
  rf.PushForkFrame(true);
  rf.MarkFdRedirected(6);
  rf.UnmarkFdRedirected(5);
  rf.LinkFd(6, 8);
  rf.AddAdoptedFd(9);
  EXPECT_EQ(rf.PopForkFrame(), std::set<int>{9});
  EXPECT_TRUE(rf.IsFdRedirected(5));
  EXPECT_FALSE(rf.IsFdRedirected(6));
  EXPECT_EQ(rf.ResolveLinkedFd(8), 8);
  EXPECT_EQ(rf.OwnerPids().size(), pids);
  rf.PushForkFrame(false);  // fork: only the owner stack grows
  EXPECT_EQ(rf.OwnerPids().size(), pids + 1);
}

TEST_F(RegistryTest, RecordsAreFoundUnderTheChainStartWithTakenOverFlags) {
  int a = Placeholder(), b = Placeholder();
  Put(getpid(), a, "s3://b/out", O_WRONLY | O_CREAT | O_TRUNC);
  rf.MarkFdRedirected(b);
  rf.LinkFd(a, b);  // dup2 (a, b) of the unadopted placeholder
  rf.MarkFdRedirected(b);
  RedirectedFileInfo info = rf.FindRedirectRecord(b);
  EXPECT_EQ(info.fd, b);
  EXPECT_EQ(info.recordFd, a);
  EXPECT_EQ(info.path, "s3://b/out");
  EXPECT_EQ(info.flags, O_WRONLY | O_CREAT | O_TRUNC);
  {
    WriteSession session = store->BeginWriteSession(1, "test");
    GetRedirectionForWrite(session, SpRedirection::Key(getpid(), a))->SetTakenOver();
  }
  EXPECT_EQ(rf.FindRedirectRecord(a).flags, O_WRONLY | O_CREAT | O_APPEND);
}

TEST_F(RegistryTest, ExportWritesOneRecordPerDescriptorAndNoRewrite) {
  GlobalOptions settings = DefaultSettings();
  auto ctx = MakeContext(settings);
  auto h = RegisterMemoryFile(*ctx, "data", O_RDWR);
  ASSERT_NE(h, nullptr);
  int fd = h->fd();
  EXPECT_TRUE(rf.ExportAllHandlesOnExec(*ctx).empty());  // a faking handle stays put
  const SpRedirection* r = Get(getpid(), fd);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->path, "s3://b/k");
  EXPECT_EQ(r->openFlags & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(r->parentKey.IsZero());
  refs.clear();
  {
    WriteSession session = store->BeginWriteSession(1, "test");
    GetRedirectionForWrite(session, SpRedirection::Key(getpid(), fd))->SetTakenOver();
  }
  (void)rf.ExportAllHandlesOnExec(*ctx);
  EXPECT_TRUE(Get(getpid(), fd)->TakenOver());  // not written again
}

// Descriptors the context does not know: only a placeholder that survives
// the exec is carried, as a child record of the one its duplicate chain
// starts at. A placeholder that closes on exec and a real file linked to
// the same start get no record.
TEST_F(RegistryTest, ExportCarriesInheritedPlaceholdersThatSurviveTheExec) {
  GlobalOptions settings = DefaultSettings();
  auto ctx = MakeContext(settings);
  const int me = getpid();
  int start = Placeholder();
  ASSERT_EQ(fcntl(start, F_SETFD, FD_CLOEXEC), 0);  // only the duplicates are inherited
  Put(me, start, "s3://b/in", O_RDONLY);
  int plainFile = open("/dev/null", O_RDONLY);
  opened.push_back(plainFile);
  const struct {
    const char* name;
    int fd;
    bool carried;
  } cases[] = {
      {"placeholder", dup(start), true},
      {"placeholder closed on exec", fcntl(start, F_DUPFD_CLOEXEC, 0), false},
      {"real file", plainFile, false},
  };
  for (const auto& c : cases) {
    ASSERT_GE(c.fd, 0) << c.name;
    if (c.fd != plainFile) opened.push_back(c.fd);
    rf.LinkFd(start, c.fd);
    rf.MarkFdRedirected(c.fd);
  }
  EXPECT_TRUE(rf.ExportAllHandlesOnExec(*ctx).empty());  // nothing of the context's is moved
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SpRedirection* r = Get(me, c.fd);
    ASSERT_EQ(r != nullptr, c.carried);
    if (!r) continue;
    EXPECT_STREQ(r->path, "s3://b/in");
    const SpKey128 parent = SpRedirection::Key(me, start);
    EXPECT_EQ(r->parentKey.first, parent.first);
    EXPECT_EQ(r->parentKey.second, parent.second);
  }
  EXPECT_EQ(Get(me, start)->ChildCount(), 1);
}

// Without a usable store the exec still runs: the walk stops at once.
TEST_F(RegistryTest, ExportWithoutStoreWritesNothing) {
  GlobalOptions settings = DefaultSettings();
  auto ctx = MakeContext(settings);
  auto h = RegisterMemoryFile(*ctx, "data", O_RDONLY);
  ASSERT_NE(h, nullptr);
  store.store->Close();
  EXPECT_TRUE(rf.ExportAllHandlesOnExec(*ctx).empty());
  EXPECT_EQ(Get(getpid(), h->fd()), nullptr);
}

// A writer that re-opens an exported file takes it over: its own record
// and every live ancestor with the same path are marked, and the first
// owner's ownership check fails; a dead ancestor's tree is removed.
TEST_F(RegistryTest, NewOwnerMarksLiveAncestorsAndDropsDeadOnes) {
  const int me = getpid();
  Put(me, 20, "s3://b/f", O_WRONLY);
  Put(me, 21, "s3://b/f", O_WRONLY, SpRedirection::Key(me, 20));
  EXPECT_EQ(CheckHandleOwnerRecord(20, "s3://b/f"), ExportedFileOwner::kOurs);
  rf.RedirectedFileHasNewOwner(21, "s3://b/f");
  EXPECT_TRUE(Get(me, 21)->TakenOver());
  EXPECT_TRUE(Get(me, 20)->TakenOver());
  refs.clear();
  EXPECT_EQ(CheckHandleOwnerRecord(20, "s3://b/f"), ExportedFileOwner::kTakenOver);
  EXPECT_EQ(CheckHandleOwnerRecord(20, "s3://b/other"), ExportedFileOwner::kOurs);

  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  Put(dead, 3, "s3://b/g", O_WRONLY);
  Put(me, 22, "s3://b/g", O_WRONLY, SpRedirection::Key(dead, 3));
  rf.RedirectedFileHasNewOwner(22, "s3://b/g");
  EXPECT_EQ(Get(dead, 3), nullptr);
  EXPECT_TRUE(Get(me, 22)->TakenOver());
}

// A taken-over file is ours again only when every process below its record
// has ended: the program it was handed to (a child, alive or gone) and the
// one that program handed it on to. The answer that gives it back clears
// the mark and the dead tree, so the next check is a plain "ours".
TEST_F(RegistryTest, TakenOverFileIsOursAgainWhenItsTreeHasEnded) {
  const int me = getpid();
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t live = fork();
  if (live == 0) {
    close(hold[1]);
    char c;
    (void)read(hold[0], &c, 1);  // until the test closes its end
    _exit(0);
  }
  close(hold[0]);
  const SpKey128 root = SpRedirection::Key(me, 30);
  // One path per tree: its child, and that child's child.
  const struct {
    const char* path;
    int child;
    int grandchild;  // 0: none
    ExportedFileOwner expected;
  } cases[] = {
      {"s3://b/live-child", live, 0, ExportedFileOwner::kTakenOver},
      {"s3://b/live-grandchild", dead, live, ExportedFileOwner::kTakenOver},
      {"s3://b/all-ended", dead, 0, ExportedFileOwner::kOursAgain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Put(me, 30, c.path, O_WRONLY);
    const SpKey128 child = SpRedirection::Key(c.child, 4);
    Put(c.child, 4, c.path, O_WRONLY, root);
    ASSERT_TRUE(SpRedirection::AddChild(root, child));
    if (c.grandchild) {
      Put(c.grandchild, 5, c.path, O_WRONLY, child);
      ASSERT_TRUE(SpRedirection::AddChild(child, SpRedirection::Key(c.grandchild, 5)));
    }
    {
      WriteSession session = store->BeginWriteSession(1, "test");
      GetRedirectionForWrite(session, root)->SetTakenOver();
    }
    EXPECT_EQ(CheckHandleOwnerRecord(30, c.path), c.expected);
    const SpRedirection* r = Get(me, 30);
    ASSERT_NE(r, nullptr);
    const bool givenBack = c.expected == ExportedFileOwner::kOursAgain;
    EXPECT_EQ(r->TakenOver(), !givenBack);
    EXPECT_EQ(r->ChildCount(), givenBack ? 0 : 1);
    EXPECT_EQ(Get(c.child, 4) == nullptr, givenBack);
    refs.clear();
    EXPECT_EQ(CheckHandleOwnerRecord(30, c.path), givenBack ? ExportedFileOwner::kOurs : c.expected);
  }
  close(hold[1]);
  waitpid(live, nullptr, 0);
}

// posix_spawn's file actions copied the parent's descriptor 7 onto the
// program's 1, while the parent's own 1 is another cloud file: the
// program's 1 is found under 7, and so is a copy the program makes of it
// ("2>&1"), not the parent's record for 2. Before, both took the parent's
// records under their own numbers and wrote into the parent's files. A
// map written for another parent says nothing here.
TEST_F(RegistryTest, SpawnedProgramFindsFileActionCopiesUnderTheParentsNumbers) {
  const pid_t parent = getppid();
  if (parent <= 1) GTEST_SKIP() << "no parent process to look under";
  Put(parent, 1, "s3://b/parents-stdout", O_WRONLY);
  Put(parent, 2, "s3://b/parents-stderr", O_WRONLY);
  Put(parent, 7, "s3://b/spawn-out", O_WRONLY);
  const struct {
    const char* why;
    pid_t mapParent;
    const char* out;  // what the program's 1 and its copy 2 are found as
  } rows[] = {
      {"this parent's map", parent, "s3://b/spawn-out"},
      {"another parent's map", parent + 1, "s3://b/parents-stdout"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const std::string entry = FormatSpawnDescriptorMap(row.mapParent, {{1, 7}});
    SetEnvIfLoaded(kSpawnDescriptorMapName, entry.substr(entry.find('=') + 1).c_str(), 1);
    StoreRedirectedFiles spawned;
    UnsetEnvIfLoaded(kSpawnDescriptorMapName);
    spawned.LinkFd(1, 2);
    EXPECT_EQ(spawned.FindRedirectRecord(1).path, row.out);
    EXPECT_EQ(spawned.FindRedirectRecord(2).path, row.out);
  }
}

// dup2 (a, b) of an inherited placeholder a that nobody has used yet: the
// first use of b finds no record of its own, follows the link to a, and
// the re-opened file serves both numbers.
TEST_F(RegistryTest, DuplicateOfAnUnadoptedPlaceholderAdoptsUnderBothNumbers) {
  SetRedirectedFilesFactory(
      []() -> std::unique_ptr<RedirectedFiles> { return std::make_unique<StoreRedirectedFiles>(); });
  GetContextHooks().openForAdoption = [](AlternateFS& ctx, const std::string& path, int flags,
                                         mode_t) -> std::shared_ptr<HandleClientFile> {
    return ctx.RegisterNewHandle(MemoryHandle(path, "0123", flags), flags, path, true, false);
  };
  GlobalOptions settings = DefaultSettings();
  auto ctx = MakeContext(settings);
  int a = Placeholder();
  Put(getpid(), a, "s3://b/in", O_RDONLY);
  int b = dup(a);
  opened.push_back(b);
  EXPECT_EQ(ctx->LookupHandleForDup(a, b), nullptr);  // what dup2's body asks
  auto h = ctx->LookupHandle(b);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->name(), "s3://b/in");
  EXPECT_EQ(ctx->LookupHandle(a), h);
  SetRedirectedFilesFactory(nullptr);
  GetContextHooks() = ContextHooks{};
}

}  // namespace
