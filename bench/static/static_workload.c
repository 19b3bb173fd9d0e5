/* The local-file work bench_StaticLauncher times, as a C program (built
 * static with glibc and with musl):
 *   static_workload FOLDER   writes 2,000 files of 4 KiB in FOLDER, stats,
 *                            reads, lists and deletes them, then copies a
 *                            256 MiB file in 64 KiB blocks;
 *   static_workload          does nothing (start-up cost). */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kFiles = 2000, kFileSize = 4096, kBlock = 65536, kCopyBlocks = 4096 };

static int Fail(const char* what) {
  perror(what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return 0;
  const char* folder = argv[1];
  static char block[kBlock];
  memset(block, 'x', sizeof block);
  char path[4096];
  for (int i = 0; i < kFiles; ++i) {
    snprintf(path, sizeof path, "%s/f%04d", folder, i);
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || write(fd, block, kFileSize) != kFileSize) return Fail("write");
    close(fd);
  }
  for (int i = 0; i < kFiles; ++i) {
    snprintf(path, sizeof path, "%s/f%04d", folder, i);
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size != kFileSize) return Fail("stat");
    int fd = open(path, O_RDONLY);
    if (fd < 0 || read(fd, block, kFileSize) != kFileSize) return Fail("read");
    close(fd);
  }
  DIR* dir = opendir(folder);
  if (!dir) return Fail("opendir");
  int listed = 0;
  for (struct dirent* e; (e = readdir(dir));) listed += e->d_name[0] == 'f';
  closedir(dir);
  if (listed != kFiles) return Fail("readdir");
  for (int i = 0; i < kFiles; ++i) {
    snprintf(path, sizeof path, "%s/f%04d", folder, i);
    if (unlink(path) != 0) return Fail("unlink");
  }
  char source[4096], target[4096];
  snprintf(source, sizeof source, "%s/big", folder);
  snprintf(target, sizeof target, "%s/copy", folder);
  int out = open(source, O_CREAT | O_WRONLY | O_TRUNC, 0600);
  for (int i = 0; i < kCopyBlocks; ++i)
    if (write(out, block, kBlock) != kBlock) return Fail("write big");
  close(out);
  int in = open(source, O_RDONLY);
  out = open(target, O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (in < 0 || out < 0) return Fail("open copy");
  for (ssize_t got; (got = read(in, block, kBlock)) > 0;)
    if (write(out, block, (size_t)got) != got) return Fail("copy");
  close(in);
  close(out);
  unlink(source);
  unlink(target);
  return 0;
}
