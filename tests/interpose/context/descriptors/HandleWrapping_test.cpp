#include <fcntl.h>
#include <gtest/gtest.h>

#include "clientfs/LocalClientFile.h"
#include "clientfs/PlaceholderFd.h"
#include "interpose/context/descriptors/TrackedObjects.h"
#include "tests/support/ContextFixture.h"

using namespace tavo::test;

namespace {

class WrappingTest : public ::testing::Test {
 protected:
  GlobalOptions settings = DefaultSettings();
  std::unique_ptr<AlternateFS> ctx = MakeContext(settings);
};

TEST_F(WrappingTest, ReadOnlyWrapMeasuresTheSizeAndRewinds) {
  auto file = std::make_unique<MemoryClientFile>("s3://b/k", "0123456789", O_RDONLY);
  MemoryClientFile* raw = file.get();
  auto h = ctx->WrapInFakeHandle(std::move(file), -1, "s3://b/k", O_RDONLY);
  ASSERT_NE(h, nullptr);
  EXPECT_GE(h->fd(), 0);
  EXPECT_EQ(raw->lseek(0, SEEK_CUR), 0);
  EXPECT_EQ(h->size(), 10);
  EXPECT_EQ(h->name(), "s3://b/k");
  EXPECT_EQ(h->openFlags() & kOpenMarkTracked, 0);
  // A creating open keeps the hint as given: nothing is measured.
  auto created = std::make_unique<MemoryClientFile>("s3://b/new", "abc");
  MemoryClientFile* newRaw = created.get();
  (void)newRaw->lseek(2, SEEK_SET);
  auto h2 = ctx->WrapInFakeHandle(std::move(created), -1, "s3://b/new", O_RDWR | O_CREAT);
  EXPECT_EQ(newRaw->lseek(0, SEEK_CUR), 2);
  EXPECT_EQ(ctx->WrapInFakeHandle(nullptr, -1, "p", 0), nullptr);
}

TEST_F(WrappingTest, AHandleWithADescriptorIsKept) {
  auto inner = MemoryHandle("s3://b/k", "data");
  HandleClientFile* raw = inner.get();
  auto same = ctx->WrapInFakeHandle(std::move(inner), -1, "s3://b/k", O_RDWR);
  EXPECT_EQ(same.get(), raw);

  // A faking handle is the answer for an open as it is; a real-descriptor
  // handle opened read-only gets a placeholder handle of its own.
  auto fakingRaw = MemoryHandle("s3://b/k", "data");
  HandleClientFile* faking = fakingRaw.get();
  EXPECT_EQ(ctx->WrapHandleForOpen(std::move(fakingRaw), -1, "s3://b/k", O_RDONLY).get(), faking);
  int fd = open("/dev/null", O_RDONLY);
  auto local = std::make_unique<LocalClientFile>(fd, "/dev/null", O_RDONLY);
  HandleClientFile* localRaw = local.get();
  auto again = ctx->WrapHandleForOpen(std::move(local), -1, "/dev/null", O_RDONLY);
  auto* fake = dynamic_cast<FakeHandleClientFile*>(again.get());
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->wrapped(), localRaw);
  EXPECT_NE(fake->fd(), localRaw->fd());
  // The file's own descriptor leaves the program's numbers: a program that
  // reuses a low number it finds open must not replace it.
  EXPECT_GE(localRaw->fd(), kPrivateFdFloor);
  int fd2 = open("/dev/null", O_RDWR);
  auto writer = std::make_unique<LocalClientFile>(fd2, "/dev/null", O_RDWR);
  HandleClientFile* writerRaw = writer.get();
  EXPECT_EQ(ctx->WrapHandleForOpen(std::move(writer), -1, "/dev/null", O_RDWR).get(), writerRaw);
}

TEST_F(WrappingTest, WrapAndRegisterEntersTheTables) {
  auto h = ctx->WrapAndRegisterHandle(std::make_unique<MemoryClientFile>("s3://b/d", ""), 0,
                                      "s3://b/d", O_RDONLY | O_DIRECTORY, "/tavo/s3/b/d");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ctx->FindHandle(h->fd()), h);
  EXPECT_EQ(ctx->HandleRecordOf(h.get()).path, "/tavo/s3/b/d");
  EXPECT_FALSE(ctx->OpenPaths().HasFd(h->fd()));  // directories stay out of the registry
}

TEST(TrackedObjectsTest, PatternsAndMatches) {
  EXPECT_EQ(ParseTrackPatterns("s3://bucket/data/*:*.log"),
            (std::vector<std::string>{"s3", "//bucket/data/*", "s3://bucket/data/*", "*.log"}));
  EXPECT_EQ(ParseTrackPatterns("a*://x::"), (std::vector<std::string>{"a*", "//x"}));
  const struct {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"s3://bucket/data/*", "s3://bucket/data/x", true},
      {"s3://bucket/data/*", "s3://bucket/data/", false},
      {"*.log", "s3://b/run.log", true},
      {"*.log", ".log", false},
      {"s3://b/k", "s3://b/k", true},
      {"s3://b/k", "s3://b/k2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchTrackPattern(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
  }
}

}  // namespace
