/* Prints what a program finds at its start: its arguments (and whether
 * their strings are contiguous), its environment and the auxiliary-vector
 * entries that describe it. Then ends as its last argument says:
 * "exit=N", "abort" (SIGABRT) or "fault" (a write to address 0);
 * otherwise status 0. With "files DIR" it works on a file in DIR instead
 * and prints what it found. Built as a dynamic, a static, a static-pie and
 * a musl program, run directly and under tavo-static. */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

/* Writes, seeks, reads, stats, lists and maps a new file in dir through
 * the C library's own calls (each C library picks its system calls). */
static int FileWork(const char* dir) {
  char path[4096];
  snprintf(path, sizeof path, "%s/probe-file", dir);
  const char text[] = "0123456789abcdef";
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  int wrote = fd >= 0 && write(fd, text, 16) == 16;
  char got[8] = {0};
  int seekRead = lseek(fd, 4, SEEK_SET) == 4 && read(fd, got, 4) == 4 && memcmp(got, "4567", 4) == 0;
  close(fd);
  struct stat st;
  int stated = stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 16;
  int listed = 0;
  DIR* folder = opendir(dir);
  for (struct dirent* entry; folder && (entry = readdir(folder));)
    listed += strcmp(entry->d_name, "probe-file") == 0;
  if (folder) closedir(folder);
  fd = open(path, O_RDONLY);
  char* map = fd >= 0 ? mmap(NULL, 16, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  int mapped = map != MAP_FAILED && memcmp(map + 10, "abcdef", 6) == 0;
  if (map != MAP_FAILED) munmap(map, 16);
  close(fd);
  printf("write=%d\nseek_read=%d\nstat=%d\nreaddir=%d\nmmap=%d\n", wrote, seekRead, stated, listed,
         mapped);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "files") == 0) return FileWork(argv[2]);
  printf("argc=%d\n", argc);
  int contiguous = 1;
  for (int i = 0; i < argc; ++i) {
    printf("argv=%s\n", argv[i]);
    if (i > 0 && argv[i] != argv[i - 1] + strlen(argv[i - 1]) + 1) contiguous = 0;
  }
  printf("contiguous=%d\n", contiguous);
  for (char** e = environ; *e; ++e) printf("env=%s\n", *e);
  static const struct {
    const char* name;
    unsigned long type;
  } entries[] = {{"AT_PHDR", AT_PHDR},     {"AT_PHENT", AT_PHENT},   {"AT_PHNUM", AT_PHNUM},
                 {"AT_ENTRY", AT_ENTRY},   {"AT_BASE", AT_BASE},     {"AT_RANDOM", AT_RANDOM},
                 {"AT_SYSINFO_EHDR", AT_SYSINFO_EHDR}};
  for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i)
    printf("%s=0x%lx\n", entries[i].name, getauxval(entries[i].type));
  const char* execfn = (const char*)getauxval(AT_EXECFN);
  printf("AT_EXECFN=%s\n", execfn ? execfn : "(none)");
  fflush(stdout);

  const char* last = argv[argc - 1];
  if (strncmp(last, "exit=", 5) == 0) return atoi(last + 5);
  if (strcmp(last, "abort") == 0) abort();
  if (strcmp(last, "fault") == 0) *(volatile int*)0 = 1;
  return 0;
}
