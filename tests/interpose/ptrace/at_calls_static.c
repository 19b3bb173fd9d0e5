/* The file calls a traced static program makes, one per run, built with
 * glibc and with musl (whose open, stat and rename are the old system
 * calls): at_calls_static CALL DIR NAME [NAME2 | ID] takes NAME relative
 * to the folder DIR opened first; the plain calls cat, stat, readdir,
 * rename and unlink take whole paths. Prints what the call gave, or
 * "errno N". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#if defined(__GLIBC__)
#include <linux/openat2.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int Report(long result) {
  if (result < 0) {
    printf("errno %d\n", errno);
    return 1;
  }
  return 0;
}

static int Cat(int fd) {
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) fwrite(buffer, 1, (size_t)n, stdout);
  return 0;
}

static int Plain(const char* call, int argc, char** argv) {
  if (strcmp(call, "cat") == 0) {
    int fd = open(argv[2], O_RDONLY);
    return Report(fd) ? 1 : Cat(fd);
  }
  if (strcmp(call, "stat") == 0) {
    struct stat st;
    if (Report(stat(argv[2], &st))) return 1;
    printf("%lld\n", (long long)st.st_size);
    return 0;
  }
  if (strcmp(call, "readdir") == 0) {
    DIR* dir = opendir(argv[2]);
    if (!dir) return Report(-1);
    struct dirent* entry;
    int count = 0;
    while ((entry = readdir(dir)) != NULL) {
      if (entry->d_name[0] != '.') ++count;
    }
    printf("%d\n", count);
    return 0;
  }
  if (strcmp(call, "rename") == 0 && argc > 3) return Report(rename(argv[2], argv[3]));
  if (strcmp(call, "unlink") == 0) return Report(unlink(argv[2]));
  return -1;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* call = argv[1];
  int plain = Plain(call, argc, argv);
  if (plain >= 0) return plain;
  if (argc < 4) return 2;
  int dir = open(argv[2], O_RDONLY | O_DIRECTORY);
  if (Report(dir)) return 1;
  const char* name = argv[3];
  if (strcmp(call, "openat") == 0) {
    int fd = openat(dir, name, O_RDONLY);
    return Report(fd) ? 1 : Cat(fd);
  }
#if defined(__GLIBC__)
  if (strcmp(call, "openat2") == 0) {
    struct open_how how = {.flags = O_RDONLY};
    int fd = (int)syscall(SYS_openat2, dir, name, &how, sizeof how);
    return Report(fd) ? 1 : Cat(fd);
  }
#endif
  if (strcmp(call, "renameat") == 0 && argc > 4) return Report(renameat(dir, name, dir, argv[4]));
  if (strcmp(call, "linkat") == 0 && argc > 4) return Report(linkat(dir, name, dir, argv[4], 0));
  if (strcmp(call, "lstatat") == 0) {
    struct stat st;
    if (Report(fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW))) return 1;
    printf("%s %lld\n", S_ISLNK(st.st_mode) ? "link" : "other", (long long)st.st_size);
    return 0;
  }
  if (strcmp(call, "statat") == 0) {
    struct stat st;
    if (Report(fstatat(dir, name, &st, 0))) return 1;
    printf("%s %lld\n", S_ISLNK(st.st_mode) ? "link" : "other", (long long)st.st_size);
    return 0;
  }
#if defined(__GLIBC__)
  if (strcmp(call, "statx") == 0) {
    struct statx st;
    if (Report(statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_SIZE, &st))) return 1;
    printf("%llu\n", (unsigned long long)st.stx_size);
    return 0;
  }
#endif
  if (strcmp(call, "lchownat") == 0 && argc > 4)
    return Report(fchownat(dir, name, (uid_t)atoi(argv[4]), (gid_t)-1, AT_SYMLINK_NOFOLLOW));
  if (strcmp(call, "chownat") == 0 && argc > 4)
    return Report(fchownat(dir, name, (uid_t)atoi(argv[4]), (gid_t)-1, 0));
  return 2;
}
