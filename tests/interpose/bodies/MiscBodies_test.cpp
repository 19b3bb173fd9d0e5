// The request names for ptrace diagnostics, the template filling of the
// temporary-file family and its template checks, over a private context.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "interpose/bodies/MiscBodies.h"
#include "interpose/bodies/descriptors/TempFileBodies.h"
#include "libc/RealFunctions.h"
#include "tests/support/ContextFixture.h"
#include "tests/support/TestEnv.h"

using namespace tavo;

namespace {

TEST(PtraceRequestNames, KnownAndUnknownRequests) {
  struct {
    long request;
    const char* name;
  } cases[] = {
      {0, "PTRACE_TRACEME"},         {9, "PTRACE_SINGLESTEP"},
      {24, "PTRACE_SYSCALL"},        {0x4201, "PTRACE_GETEVENTMSG"},
      {10, "=0x0000000a<unknown>"},  {0x4202, "=0x00004202<unknown>"},
  };
  for (const auto& c : cases) EXPECT_STREQ(PtraceRequestName(c.request), c.name) << c.request;
}

// Six characters from A-P and a-p, both halves drawn.
TEST(TemplateFill, DrawsFromBothHalves) {
  bool upper = false, lower = false;
  for (int i = 0; i < 200; ++i) {
    char six[7] = "XXXXXX";
    TemplateFill(six);
    for (int k = 0; k < 6; ++k) {
      char c = six[k];
      ASSERT_TRUE((c >= 'A' && c <= 'P') || (c >= 'a' && c <= 'p')) << c;
      upper |= c <= 'P';
      lower |= c >= 'a';
    }
  }
  EXPECT_TRUE(upper && lower);
}

int RealMkostemps(char* t, int suffix, int flags) { return real_mkostemps(t, suffix, flags); }

// A template needs "XXXXXX" right before its suffix; a local one is the C
// library's, which keeps the suffix and honours the extra flags.
TEST(TempFileBodies, TemplateChecksAndLocalTemplates) {
  GlobalOptions settings = test::DefaultSettings();
  auto ctx = test::MakeContext(settings);
  test::TempDir dir;
  struct {
    const char* name;
    int suffix;
  } bad[] = {{"bad", 0}, {"XXXXX", 0}, {"aXXXXXXb", 0}, {"XXXXXX.txt", 3}, {"XXXXXX", -1},
             {"XXXXXX", 7}};
  for (const auto& b : bad) {
    std::string t = dir.path() + "/" + b.name;
    errno = 0;
    EXPECT_EQ(MkstempBody(ctx.get(), RealMkostemps, t.data(), b.suffix, 0), -1) << b.name;
    EXPECT_EQ(errno, EINVAL) << b.name;
  }
  std::string t = dir.path() + "/tXXXXXX.txt";
  int fd = MkstempBody(ctx.get(), RealMkostemps, t.data(), 4, O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(t.substr(t.size() - 4), ".txt");
  EXPECT_NE(t.find("XXXXXX"), t.size() - 10);
  EXPECT_TRUE(real_fcntl(fd, F_GETFD) & FD_CLOEXEC);
  real_close(fd);
}

}  // namespace
