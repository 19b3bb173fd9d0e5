/* Prints what a program finds at its start: its arguments (and whether
 * their strings are contiguous), its environment and the auxiliary-vector
 * entries that describe it. Then ends as its last argument says:
 * "exit=N", "abort" (SIGABRT) or "fault" (a write to address 0);
 * otherwise status 0. Built as a dynamic, a static, a static-pie and a
 * musl program, run directly and under tavo-static. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>

extern char** environ;

int main(int argc, char** argv) {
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
