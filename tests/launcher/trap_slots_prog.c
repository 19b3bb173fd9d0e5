// Under tavo-static: trap_slots_prog DIR, DIR a cloud folder. Prints
// key=value lines on what the program sees of the launcher's system-call
// slots, for the launcher's tests to compare.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

static char g_file[4096];
static const size_t kFileSize = 2000;

static char Expected(size_t at) { return (char)('a' + at % 26); }

static void Brk(void) {
  long start = syscall(SYS_brk, 0);
  long grown = syscall(SYS_brk, start + 65536);
  ((volatile char*)start)[65535] = 1;
  long shrunk = syscall(SYS_brk, start);
  printf("brk_fixed=%d\n", start >= 0x700000000000L && start < 0x700010000000L);
  printf("brk_grown=%d\nbrk_shrunk=%d\n", grown == start + 65536, shrunk == start);
}

static void Enosys(void) {
  const long numbers[] = {435, 439, 317, 327};
  for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) {
    long r = syscall(numbers[i], 0, 0, 0, 0, 0, 0);
    printf("enosys_%ld=%d\n", numbers[i], r == -1 && errno == ENOSYS);
  }
}

static volatile sig_atomic_t g_sigsysSeen;
static void OnSigsys(int sig) { g_sigsysSeen = sig; }

static void Signals(void) {
  uint64_t block = (1ull << (SIGSYS - 1)) | (1ull << (SIGUSR1 - 1)), old = 0, now = 0;
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &block, &old, 8);
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, NULL, &now, 8);
  printf("mask_usr1=%d\nmask_sys=%d\n", (int)((now >> (SIGUSR1 - 1)) & 1),
         (int)((now >> (SIGSYS - 1)) & 1));
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, NULL, 8);
  struct sigaction action = {0}, back = {0};
  action.sa_handler = OnSigsys;
  sigaction(SIGSYS, &action, NULL);
  sigaction(SIGSYS, NULL, &back);
  printf("sigsys_readback=%d\n", back.sa_handler == OnSigsys);
  kill(getpid(), SIGSYS);
  printf("sigsys_delivered=%d\n", g_sigsysSeen == SIGSYS);
}

// A program with its own signal stack, hit by a fast timer while its
// calls trap: a signal arriving while the launcher handles a call must
// leave that call's saved state alone.
static volatile sig_atomic_t g_alarms;
static void OnAlarm(int sig) {
  (void)sig;
  ++g_alarms;
}

static void SignalsDuringTraps(void) {
  static char altStack[65536];
  stack_t stack = {.ss_sp = altStack, .ss_size = sizeof altStack};
  sigaltstack(&stack, NULL);
  struct sigaction action = {0};
  action.sa_handler = OnAlarm;
  action.sa_flags = SA_ONSTACK | SA_RESTART;
  sigaction(SIGALRM, &action, NULL);
  struct itimerval every = {{0, 50}, {0, 50}};
  setitimer(ITIMER_REAL, &every, NULL);
  int wrong = 0;
  for (int i = 0; i < 20000 && !wrong; ++i) {
    struct stat st;
    if (stat(g_file, &st) != 0 || st.st_size != (off_t)kFileSize) wrong = 1;
  }
  struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, NULL);
  printf("alarms_during_traps=%d\n", !wrong && g_alarms > 0);
}

static void Directory(const char* dir) {
  char buffer[4096];
  int fd = open(dir, O_RDONLY | O_DIRECTORY);
  long entries = 0, mostPerCall = 0, tooSmall = 0;
  for (;;) {
    // A buffer too small for any entry first: the entry must wait.
    if (syscall(SYS_getdents64, fd, buffer, 8) == -1 && errno == EINVAL) ++tooSmall;
    long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got <= 0) break;
    long inCall = 0;
    for (long at = 0; at < got; at += ((struct dirent64*)(buffer + at))->d_reclen) ++inCall;
    entries += inCall;
    if (inCall > mostPerCall) mostPerCall = inCall;
  }
  close(fd);
  printf("dents_entries=%ld\ndents_most_per_call=%ld\ndents_too_small=%d\n", entries, mostPerCall,
         tooSmall > 0);
}

static void Preadv(void) {
  int fd = open(g_file, O_RDONLY);
  char low[8] = {0}, high[8] = {0};
  struct iovec halves[2] = {{low, 4}, {high, 4}};
  long got = syscall(SYS_preadv, fd, halves, 2, 1000L, 0L);
  close(fd);
  int ok = got == 8;
  for (int i = 0; i < 4; ++i) ok = ok && low[i] == Expected(1000 + i) && high[i] == Expected(1004 + i);
  printf("preadv_joined=%d\n", ok);
}

static void* ReadWhole(void* unused) {
  (void)unused;
  char data[2000];
  int fd = open(g_file, O_RDONLY);
  long got = 0, r;
  while ((r = read(fd, data + got, sizeof data - (size_t)got)) > 0) got += r;
  close(fd);
  int ok = got == (long)kFileSize;
  for (size_t i = 0; ok && i < kFileSize; ++i) ok = data[i] == Expected(i);
  return ok ? (void*)1 : NULL;
}

static void Threads(void) {
  pthread_t threads[16];
  int ok = 0;
  for (int i = 0; i < 16; ++i) pthread_create(&threads[i], NULL, ReadWhole, NULL);
  for (int i = 0; i < 16; ++i) {
    void* result = NULL;
    pthread_join(threads[i], &result);
    ok += result != NULL;
  }
  printf("threads_read=%d\n", ok);
}

static void Fork(void) {
  pid_t child = fork();
  if (child == 0) _exit(ReadWhole(NULL) ? 7 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  printf("fork_status=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  snprintf(g_file, sizeof g_file, "%s/data", argv[1]);
  int fd = open(g_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char data[2000];
  for (size_t i = 0; i < kFileSize; ++i) data[i] = Expected(i);
  printf("write=%d\n", write(fd, data, kFileSize) == (long)kFileSize);
  close(fd);
  setvbuf(stdout, NULL, _IONBF, 0);
  Brk();
  Enosys();
  Signals();
  SignalsDuringTraps();
  Directory(argv[1]);
  Preadv();
  Threads();
  Fork();
  char self[4096] = {0};
  printf("self_exe_is_program=%d\n",
         readlink("/proc/self/exe", self, sizeof self - 1) > 0 && strstr(self, "trap_slots") != NULL);
  return 0;
}
