// The default registration's call table: which calls get which shared
// handler object, the dlang rows, and the spawn helper's filter, built from
// the table alone, being the one a dispatcher of the registration installs.
#include "interpose/ptrace/DefaultHandlers.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <set>

#include "interpose/ptrace/OwnExec.h"
#include "interpose/ptrace/PTraceDispatcher.h"
#include "interpose/ptrace/SeccompFilter.h"
#include "interpose/ptrace/SysCallHandlers.h"

namespace {

TEST(DefaultHandlers, EveryTabledCallGetsItsSharedHandler) {
  PTraceDispatcher dispatcher;
  dispatcher.SetRootPid(77);
  RegisterSysCallHandlers(&dispatcher);
  std::set<int> registered;
  for (const auto& [key, list] : dispatcher.SysCalls()) {
    EXPECT_EQ(key.second, 77);
    EXPECT_EQ(list.size(), 1u) << key.first;
    registered.insert(key.first);
  }
  const std::vector<int> table = DefaultSysCallNumbers(false);
  EXPECT_EQ(registered, std::set<int>(table.begin(), table.end()));
  EXPECT_EQ(table.size(), 52u);  // the 47 rows, munmap and futex aside, and seven more
  for (int added : {SYS_statx, SYS_renameat2, SYS_faccessat2, 452, SYS_openat2, SYS_execve,
                    SYS_execveat}) {
    EXPECT_EQ(registered.count(added), 1u) << added;
  }
  auto handler = [&](int number) { return dispatcher.SysCalls()[{number, 77}].front().get(); };
  EXPECT_EQ(handler(SYS_stat), handler(SYS_access));
  EXPECT_EQ(handler(SYS_stat), handler(SYS_chmod));
  EXPECT_NE(handler(SYS_stat), handler(SYS_lstat));
  EXPECT_EQ(handler(SYS_lstat), handler(SYS_unlink));
  // fchownat reads its own flags word; faccessat has none and follows links.
  EXPECT_NE(handler(SYS_fchownat), handler(SYS_mkdirat));
  EXPECT_EQ(handler(SYS_faccessat), handler(SYS_mkdirat));
  EXPECT_EQ(handler(SYS_newfstatat), handler(SYS_utimensat));
  EXPECT_EQ(registered.count(SYS_munmap) + registered.count(SYS_futex), 0u);
}

TEST(DefaultHandlers, DlangRowsComeFirst) {
  const std::vector<int> table = DefaultSysCallNumbers(true);
  ASSERT_GE(table.size(), 2u);
  EXPECT_EQ(table[0], SYS_munmap);
  EXPECT_EQ(table[1], SYS_futex);
  EXPECT_EQ(table.size(), DefaultSysCallNumbers(false).size() + 2);
}

TEST(DefaultHandlers, TheSpawnHelpersFilterIsTheRegistrationsOwn) {
  PTraceDispatcher dispatcher;
  RegisterSysCallHandlers(&dispatcher);
  ASSERT_TRUE(AllowOwnExec(&dispatcher));
  const SeccompProgram registered =
      BuildSeccompProgram(dispatcher.Snippets(), dispatcher.SysCalls(), false);
  const SeccompProgram helper =
      BuildSeccompProgramForNumbers(OwnExecSnippets(), DefaultSysCallNumbers(false), false);
  ASSERT_EQ(registered.error, 0);
  EXPECT_EQ(RenderBpf(helper.instructions), RenderBpf(registered.instructions));
}

}  // namespace
