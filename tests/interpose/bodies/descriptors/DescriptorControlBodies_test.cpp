// fcntl routing, the library's own path query, FIEMAP, advice, memory maps
// and the SIGSEGV action, over a private context. The path query used to
// write up to 4096 bytes into whatever buffer the library passed (the
// memory-map engine passes one byte); FIEMAP wrote into an unchecked
// record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "clientfs/PlaceholderFd.h"
#include "interpose/bodies/descriptors/DescriptorControlBodies.h"
#include "interpose/bodies/descriptors/MemoryMapBodies.h"
#include "libc/FcntlShape.h"
#include "libc/PointerProbe.h"
#include "libc/RealFunctions.h"
#include "tests/support/ContextFixture.h"

using namespace tavo;
using namespace tavo::test;

namespace {

int KernelFcntl(int fd, int cmd, long arg) { return real_fcntl(fd, cmd, arg); }
int KernelIoctl(int fd, unsigned long request, void* arg) { return real_ioctl(fd, request, arg); }

class DescriptorControlTest : public ::testing::Test {
 protected:
  GlobalOptions settings = DefaultSettings();
  std::unique_ptr<AlternateFS> ctx = MakeContext(settings);
};

// The library's path query writes at most the size it is given, with the
// terminating null inside it, for our descriptors and the kernel's alike.
TEST_F(DescriptorControlTest, InternalPathQueryKeepsToTheBufferSize) {
  auto ours = RegisterMemoryFile(*ctx, "abc", O_RDONLY);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  for (int fd : {ours->fd(), p[0]}) {
    for (size_t size : {size_t(1), size_t(5), size_t(64)}) {
      SCOPED_TRACE(std::to_string(fd) + " " + std::to_string(size));
      char buffer[80];
      std::memset(buffer, 0x5a, sizeof buffer);
      InternalFcntl(ctx.get(), fd, FcntlPathQuery, reinterpret_cast<long>(buffer), size);
      const void* nul = std::memchr(buffer, '\0', size);
      ASSERT_NE(nul, nullptr);
      for (size_t i = size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0x5a) << i;
      std::string expected = fd == p[0] ? "pipe:[" : "s3://b/k";
      EXPECT_EQ(std::string(buffer).substr(0, 6), expected.substr(0, std::min<size_t>(6, size - 1)));
    }
  }
  close(p[0]);
  close(p[1]);
}

// Commands follow the table: F_GETFL answers from the handle; F_SETOWN and
// the private raw query (in the fcntl64 form, where it is not answered)
// reach the kernel on the placeholder.
TEST_F(DescriptorControlTest, FcntlRoutingFollowsTheTable) {
  auto ours = RegisterMemoryFile(*ctx, "abc", O_WRONLY | O_APPEND);
  int fd = ours->fd();
  EXPECT_EQ(FcntlBody(ctx.get(), KernelFcntl, fd, F_GETFL, 0), O_WRONLY | O_APPEND);
  EXPECT_EQ(FcntlBody(ctx.get(), KernelFcntl, fd, F_SETOWN, getpid()),
            real_fcntl(fd, F_SETOWN, getpid()));
  EXPECT_EQ(FcntlBody(ctx.get(), KernelFcntl, fd, FcntlRawGetfl, 0), -1);
  struct {
    int command;
    FcntlRoute route;
  } routes[] = {{F_DUPFD, FcntlRouteAfterSuccess}, {F_GETFL, FcntlRouteBefore},
                {F_SETLKW, FcntlRouteBefore},      {37, FcntlRouteBefore},
                {F_SETOWN, FcntlRouteNone},        {FcntlRawGetfl, FcntlRouteNone},
                {12345, FcntlRouteNone}};
  for (const auto& r : routes) EXPECT_EQ(FcntlCommandRoute(r.command), r.route) << r.command;
}

// FIEMAP on our descriptor: one extent over the asked range, then
// EOPNOTSUPP; a null record or no room for extents is EINVAL, an
// unwritable record EFAULT. Advice is accepted; a mapping reads the file,
// one past its end is EINVAL.
TEST_F(DescriptorControlTest, FiemapAdviceAndMapsOnOurDescriptor) {
  auto ours = RegisterMemoryFile(*ctx, "abc", O_RDONLY);
  int fd = ours->fd();
  alignas(8) unsigned char raw[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
  auto* map = reinterpret_cast<struct fiemap*>(raw);
  map->fm_start = 4096;
  map->fm_length = 1000;
  map->fm_extent_count = 1;
  errno = 0;
  EXPECT_EQ(IoctlBody(ctx.get(), KernelIoctl, fd, kFsIocFiemap, map), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(map->fm_mapped_extents, 1u);
  EXPECT_EQ(map->fm_extents[0].fe_logical, 4096u);
  EXPECT_EQ(map->fm_extents[0].fe_physical, 4096u);
  EXPECT_EQ(map->fm_extents[0].fe_length, 1000u);
  EXPECT_EQ(map->fm_extents[0].fe_flags, 0x109u);

  map->fm_extent_count = 0;
  void* readOnly = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(readOnly, MAP_FAILED);
  struct {
    void* arg;
    int err;
  } bad[] = {{nullptr, EINVAL}, {map, EINVAL}, {readOnly, EFAULT}};
  for (const auto& b : bad) {
    errno = 0;
    EXPECT_EQ(IoctlBody(ctx.get(), KernelIoctl, fd, kFsIocFiemap, b.arg), -1);
    EXPECT_EQ(errno, b.err);
  }

  EXPECT_EQ(FadviseBody(ctx.get(), real_posix_fadvise64, fd, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
  auto* mapped = static_cast<char*>(
      CloudMmap(ctx.get(), real_mmap, nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0));
  ASSERT_NE(mapped, MAP_FAILED);
  EXPECT_EQ(std::string(mapped, 4), std::string("abc\0", 4));
  EXPECT_EQ(MunmapBody(ctx.get(), mapped, 4096), 0);
  errno = 0;
  EXPECT_EQ(CloudMmap(ctx.get(), real_mmap, nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 4096),
            MAP_FAILED);
  EXPECT_EQ(errno, EINVAL);
  void* anon = CloudMmap(ctx.get(), real_mmap, nullptr, 4096, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, fd, 0);
  EXPECT_NE(anon, MAP_FAILED);
  munmap(anon, 4096);
  munmap(readOnly, 4096);
}

int g_faults = 0;
void CountFault(int) { ++g_faults; }

// The program's SIGSEGV handler becomes the target of the probes' handler:
// it gets the program's faults, is reported back, and the probes still
// turn a bad pointer into a false answer.
TEST_F(DescriptorControlTest, ProgramSegvHandlerIsChainedBehindTheProbes) {
  EnsureSegvHandlerInstalled();
  struct sigaction mine = {};
  mine.sa_handler = CountFault;
  struct sigaction before = {};
  ASSERT_EQ(InterposedSigaction(ctx.get(), SIGSEGV, &mine, &before), 0);
  struct sigaction reported = {};
  ASSERT_EQ(InterposedSigaction(ctx.get(), SIGSEGV, nullptr, &reported), 0);
  EXPECT_EQ(reported.sa_handler, CountFault);
  struct sigaction installed = {};
  ASSERT_EQ(real_sigaction(SIGSEGV, nullptr, &installed), 0);
  EXPECT_NE(installed.sa_handler, CountFault);  // the probes' handler stays

  raise(SIGSEGV);
  EXPECT_EQ(g_faults, 1);
  EXPECT_FALSE(ProbeReadableRange(reinterpret_cast<void*>(16), 8));
  EXPECT_EQ(SignalBody(ctx.get(), SIGSEGV, SIG_DFL), CountFault);
  ASSERT_EQ(InterposedSigaction(ctx.get(), SIGSEGV, &before, nullptr), 0);
}

}  // namespace
