// The path bodies serve the context they are handed: a private context
// answers for a cloud path; no context leaves the call to the C library,
// which knows no "mem://" path. (Until the bodies left the exports, only a
// program under preload could reach them.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "interpose/bodies/attributes/AccessBodies.h"
#include "interpose/bodies/attributes/NamespaceBodies.h"
#include "interpose/bodies/attributes/OwnershipBodies.h"
#include "interpose/bodies/attributes/StatBodies.h"
#include "interpose/bodies/attributes/TimesBodies.h"
#include "tests/support/BackendFixture.h"

namespace {

using namespace tavo;
using PathBodies = BackendTest;

TEST_F(PathBodies, ServeTheGivenContextOrTheCLibrary) {
  Mem().Add("b/f", S_IFREG, 0644, 0, 0, "data");
  struct stat st;
  struct {
    const char* what;
    std::function<int(AlternateFS*)> call;
  } cases[] = {
      {"stat", [&](AlternateFS* c) { return XstatBody(c, 1, "mem://b/f", &st); }},
      {"lstat", [&](AlternateFS* c) { return LxstatBody(c, 1, "mem://b/f", &st); }},
      {"fstatat",
       [&](AlternateFS* c) { return FxstatatBody(c, 1, AT_FDCWD, "mem://b/f", &st, 0); }},
      {"access", [](AlternateFS* c) { return AccessBody(c, "mem://b/f", R_OK); }},
      {"faccessat",
       [](AlternateFS* c) { return FaccessatBody(c, AT_FDCWD, "mem://b/f", R_OK, 0); }},
      {"chmod", [](AlternateFS* c) { return ChmodBody(c, "mem://b/f", 0600); }},
      {"utimes", [](AlternateFS* c) { return UtimesBody(c, "mem://b/f", nullptr); }},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(&Context()), 0) << c.what << ": errno " << errno;
    errno = 0;
    EXPECT_EQ(c.call(nullptr), -1) << c.what;
    EXPECT_EQ(errno, ENOENT) << c.what;
  }
  EXPECT_EQ(Mem().nodes["b/f"].mode, 0600u);
}

TEST_F(PathBodies, NamesChangeThroughTheContext) {
  AlternateFS* ctx = &Context();
  ASSERT_EQ(MkdirBody(ctx, "mem://b/d", 0750), 0);
  EXPECT_EQ(Mem().nodes["b/d"].mode, 0750u);
  Mem().Add("b/d/f", S_IFREG, 0644, 0, 0, "data");
  ASSERT_EQ(RenameBody(ctx, "mem://b/d/f", "mem://b/d/g"), 0);
  EXPECT_EQ(Mem().nodes.count("b/d/f"), 0u);
  ASSERT_EQ(UnlinkBody(ctx, "mem://b/d/g"), 0);
  EXPECT_EQ(Mem().nodes.count("b/d/g"), 0u);
  ASSERT_EQ(RmdirBody(ctx, "mem://b/d"), 0);
  EXPECT_EQ(Mem().nodes.count("b/d"), 0u);
  // "." and ".." are never renamed.
  errno = 0;
  EXPECT_EQ(RenameBody(ctx, "mem://b/.", "mem://b/x"), -1);
  EXPECT_EQ(errno, EBUSY);
}

}  // namespace
