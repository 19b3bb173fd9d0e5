#include "launcher/MappedImages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "launcher/ImageLoader.h"
#include "launcher/ImageRegistry.h"
#include "launcher/Interception.h"
#include "tests/launcher/ElfBuilder.h"
#include "tests/support/TestEnv.h"

namespace {

using tavo::test::ElfBuilder;
using tavo::test::TempDir;

// A program's own mapping of a shared object with two segments, read-only
// (nothing to patch): the object becomes an image at the mapping, each of
// its segments is found by address, and one munmap of the whole span
// forgets both. Before, one segment's range stayed behind, still naming
// the image at an address the next mapping may reuse.
TEST(MappedImages, AMappedSharedObjectIsAnImageUntilItIsUnmapped) {
  GetInterceptionSettings().lazyPatching = true;
  TempDir dir;
  ElfBuilder elf;
  elf.header.e_type = ET_DYN;
  elf.Segment(PT_LOAD, 0, 0, 0x1000, 0x1000, PF_R);
  elf.Segment(PT_LOAD, 0x3000, 0x1000, 0x1000, 0x1000, PF_R | PF_W);
  elf.Put(0x1000, std::string(0x1000, 'D'));
  elf.Write(dir / "lib.so");

  int fd = open((dir / "lib.so").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  constexpr size_t kSpan = 0x4000;
  void* at = mmap(nullptr, kSpan, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(at, MAP_FAILED);
  NoteMappedImage(at, kSpan, PROT_READ, MAP_PRIVATE, fd, 0);
  const auto base = reinterpret_cast<uintptr_t>(at);
  LoadedImage* image = FindImageByAddress(base, base + 1);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->path, dir / "lib.so");
  EXPECT_EQ(image->bias, base);
  EXPECT_EQ(FindImageByAddress(base + 0x3000, base + 0x3001), image);
  // The descriptor stays the program's: the image keeps none of it.
  EXPECT_EQ(image->view.fd, -1);

  ForgetUnmappedImageRange(base, kSpan);
  munmap(at, kSpan);
  EXPECT_EQ(FindImageByAddress(base, base + 1), nullptr);
  EXPECT_EQ(FindImageByAddress(base + 0x3000, base + 0x3001), nullptr);

  // The first bytes alone, or a file that is not position independent,
  // are no image.
  elf.header.e_type = ET_EXEC;
  elf.Write(dir / "program");
  int programFd = open((dir / "program").c_str(), O_RDONLY);
  struct Case {
    int fd;
    size_t length;
  } cases[] = {{fd, 64}, {programFd, kSpan}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    void* mapped = mmap(nullptr, c.length, PROT_READ, MAP_PRIVATE, c.fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    NoteMappedImage(mapped, c.length, PROT_READ, MAP_PRIVATE, c.fd, 0);
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    EXPECT_EQ(FindImageByAddress(start, start + 1), nullptr);
    munmap(mapped, c.length);
  }
  close(programFd);
  close(fd);
}

}  // namespace
