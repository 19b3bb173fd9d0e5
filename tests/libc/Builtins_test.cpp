// The built-in routines answer as the C library does, results and errno.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "libc/RealFunctions.h"
#include "tests/support/TestEnv.h"

namespace b = tavo::builtin;

namespace {

TEST(Builtins, DescriptorAndPathCalls) {
  tavo::test::TempDir dir;
  std::string file = dir / "f", link = dir / "l";
  int fd = b::open(file.c_str(), O_CREAT | O_RDWR | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(b::write(fd, "0123456789", 10), 10);
  // Writes at offset 4 without moving the descriptor's own offset, so the file now holds
  // 0123AB6789.
  EXPECT_EQ(b::pwrite(fd, "AB", 2, 4), 2);
  EXPECT_EQ(b::lseek64(fd, 2, SEEK_SET), 2);
  char buf[16] = {};
  EXPECT_EQ(b::read(fd, buf, 4), 4);
  EXPECT_STREQ(buf, "23AB");
  // Offset 7 gives "789". Only three bytes are replaced and buf[3] still holds the earlier 'B', so
  // the check takes an explicit length.
  EXPECT_EQ(b::pread64(fd, buf, 3, 7), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  void* map = b::mmap(nullptr, 10, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  EXPECT_EQ(std::memcmp(map, "0123AB", 6), 0);
  EXPECT_EQ(b::munmap(map, 10), 0);

  struct stat mine, theirs;
  ASSERT_EQ(b::__fxstat(1, fd, &mine), 0);
  ASSERT_EQ(fstat(fd, &theirs), 0);
  EXPECT_EQ(mine.st_ino, theirs.st_ino);
  EXPECT_EQ(mine.st_size, 10);
  EXPECT_EQ(b::close(fd), 0);

  // The relative target resolves from the link's own directory, so it reaches the file. Its one
  // character is the length readlink returns below.
  ASSERT_EQ(symlink("f", link.c_str()), 0);
  ASSERT_EQ(b::__xstat(1, link.c_str(), &mine), 0);
  EXPECT_TRUE(S_ISREG(mine.st_mode));
  ASSERT_EQ(b::__lxstat(1, link.c_str(), &mine), 0);
  EXPECT_TRUE(S_ISLNK(mine.st_mode));
  EXPECT_EQ(b::readlink(link.c_str(), buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 'f');
  EXPECT_EQ(b::access(file.c_str(), R_OK | W_OK), 0);

  char cwd[4096], expected[4096];
  ASSERT_NE(b::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_STREQ(cwd, getcwd(expected, sizeof expected));
}

TEST(Builtins, FailuresSetErrno) {
  // Cleared before each call, so an errno left by the previous failure cannot satisfy the next
  // check; EBADF is expected twice running.
  errno = 0;
  EXPECT_EQ(b::open("/nonexistent/x", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(b::close(-1), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(b::lseek(-1, 0, SEEK_SET), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  char buf[8];
  // The root exists but is no symbolic link, hence EINVAL and not ENOENT.
  EXPECT_EQ(b::readlink("/", buf, sizeof buf), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(b::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, -1, 0), MAP_FAILED);
  EXPECT_EQ(errno, EBADF);
}

TEST(Builtins, VdprintfWritesLongText) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string big(3000, 'y');
  auto print = [&](const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = b::vdprintf(fds[1], format, ap);
    va_end(ap);
    return n;
  };
  // Two characters for "7:", 3000 for the text and one for the newline make 3003. They fit in the
  // pipe's default capacity, so the write finishes before anything reads.
  EXPECT_EQ(print("%d:%s\n", 7, big.c_str()), 3003);
  // With the only write end closed, the loop below meets end of file instead of waiting forever.
  close(fds[1]);
  std::string got;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) got.append(chunk, n);
  close(fds[0]);
  EXPECT_EQ(got, "7:" + big + "\n");
}

}  // namespace
