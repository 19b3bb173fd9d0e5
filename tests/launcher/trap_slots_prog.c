// Under tavo-static: trap_slots_prog DIR, DIR a cloud folder, or
// trap_slots_prog files DIR for the file calls alone (DIR holding a copy
// of this program as "prog"), trap_slots_prog cwd DIR for getcwd there,
// trap_slots_prog execvp PROGRAM ARG... to run PROGRAM found on PATH, or
// trap_slots_prog exit_group, which ends with status 5 while two other
// threads wait and print, or trap_slots_prog nest N, which nests N (at
// most five) waiting reads on one thread. Prints key=value lines on what the program
// sees of the launcher's system-call slots, for the launcher's tests to
// compare. The calls are made raw, so no C library wrapper picks another
// system call.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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

// A program that sandboxes itself: its filter (here one that fails
// getppid) is refused, never put over the launcher's calls.
static void OwnFilter(void) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  long privs = syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L);
  long installed = syscall(SYS_prctl, PR_SET_SECCOMP, (long)SECCOMP_MODE_FILTER, &program, 0L, 0L);
  printf("own_filter_refused=%d\n", privs == 0 && installed == -1 && errno == EINVAL && getppid() > 0);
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
// leave that call's saved state alone. The handler makes calls too (one
// the launcher serves, one it runs natively), and returns by rt_sigreturn.
static volatile sig_atomic_t g_alarms, g_alarmCallsFailed;
static void OnAlarm(int sig) {
  (void)sig;
  ++g_alarms;
  uint64_t mask = 0;
  if (syscall(SYS_rt_sigprocmask, SIG_BLOCK, NULL, &mask, 8) != 0 ||
      !(mask & (1ull << (SIGALRM - 1))) || syscall(SYS_getppid) <= 0)
    ++g_alarmCallsFailed;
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
  printf("alarms_during_traps=%d\n", !wrong && g_alarms > 0 && g_alarmCallsFailed == 0);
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
  // A raw clone with only the exit signal is a fork too.
  child = (pid_t)syscall(SYS_clone, (long)SIGCHLD, 0L, NULL, NULL, 0L);
  if (child == 0) _exit(ReadWhole(NULL) ? 8 : 1);
  status = 0;
  waitpid(child, &status, 0);
  printf("clone_sigchld_status=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// A mapping of a shared object's first bytes alone, too short for its
// program headers: the program reads them like any other mapping.
static void MapElfStart(void) {
  int fd = open("/lib64/ld-linux-x86-64.so.2", O_RDONLY);
  void* head = fd >= 0 ? mmap(NULL, 64, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  int ok = head != MAP_FAILED && memcmp(head, "\177ELF", 4) == 0;
  if (head != MAP_FAILED) munmap(head, 64);
  close(fd);
  printf("elf_start_mapped=%d\n", ok);
}

// SIGINT, caught by a handler without SA_RESTART, ends a read that waits
// on an empty pipe inside the launcher's read slot with EINTR. Another
// thread sends it until the read has ended, in case the first one comes
// before the read waits.
static volatile sig_atomic_t g_interrupts;
static volatile int g_readEnded;
static void OnInterrupt(int sig) {
  (void)sig;
  ++g_interrupts;
}

static void* Interrupter(void* mainTid) {
  for (int i = 0; i < 100 && !g_readEnded; ++i) {
    usleep(50000);
    syscall(SYS_tgkill, getpid(), (long)(intptr_t)mainTid, SIGINT);
  }
  return NULL;
}

static void InterruptedRead(void) {
  struct sigaction action = {0};
  action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &action, NULL);
  int pipes[2];
  (void)!pipe(pipes);
  pthread_t thread;
  pthread_create(&thread, NULL, Interrupter, (void*)(intptr_t)syscall(SYS_gettid));
  char byte;
  long got = syscall(SYS_read, pipes[0], &byte, 1L);
  int error = errno;
  g_readEnded = 1;
  pthread_join(thread, NULL);
  close(pipes[0]);
  close(pipes[1]);
  printf("sigint_read_eintr=%d\n", got == -1 && error == EINTR && g_interrupts > 0);
}

// exit_group ends every thread: one waiting in a read the launcher
// serves, one that would print after a while.
static void* WaitOnPipe(void* fd) {
  char byte;
  (void)!read((int)(intptr_t)fd, &byte, 1);
  return NULL;
}

static void* PrintLate(void* unused) {
  (void)unused;
  for (;;) {
    usleep(200000);
    printf("late\n");
  }
  return NULL;
}

static int ExitGroup(void) {
  int pipes[2];
  (void)!pipe(pipes);
  pthread_t waiting, printing;
  pthread_create(&waiting, NULL, WaitOnPipe, (void*)(intptr_t)pipes[0]);
  pthread_create(&printing, NULL, PrintLate, NULL);
  usleep(50000);
  syscall(SYS_exit_group, 5L);
  return 1;
}


// A YMM register and the x87 stack hold their values across a call that
// the launcher answers (access of a cloud path, whose slot runs the
// launcher's own string routines): the first time on the trap road, the
// second through the site's stub.
static int VectorsKeptAcrossAccess(const char* path) {
  if (!__builtin_cpu_supports("avx")) return 1;
  int ok = 1;
  for (int round = 0; round < 2; ++round) {
    unsigned char in[32], out[32];
    for (int i = 0; i < 32; ++i) in[i] = (unsigned char)(i + 1 + round);
    double x87In = 1.25 + round, x87Out = 0;
    long result;
    asm volatile(
        "vmovdqu (%[in]), %%ymm8\n"
        "fldl (%[x87In])\n"
        "mov %[path], %%rdi\n"
        "xor %%esi, %%esi\n"
        "mov $21, %%eax\n"
        "syscall\n"
        "vmovdqu %%ymm8, (%[out])\n"
        "fstpl (%[x87Out])\n"
        : "=a"(result)
        : [in] "r"(in), [out] "r"(out), [x87In] "r"(&x87In), [x87Out] "r"(&x87Out),
          [path] "r"(path)
        : "rcx", "r11", "rdi", "rsi", "xmm8", "memory");
    ok = ok && result == 0 && memcmp(in, out, sizeof in) == 0 && x87Out == x87In;
  }
  return ok;
}

// A vfork child and a new thread start with the YMM registers and x87
// stack their creator had at the call, as the kernel's would. The call is
// raw, so the values are still in the registers when the child starts;
// the first round goes the trap road, the second through the stub.
static int VforkChildKeepsVectors(void) {
  if (!__builtin_cpu_supports("avx")) return 1;
  int ok = 1;
  for (int round = 0; round < 2; ++round) {
    unsigned char in[32], out[32] = {0};
    for (int i = 0; i < 32; ++i) in[i] = (unsigned char)(i + 7 + round);
    double x87In = 3.5 + round, x87Child = 0, x87Parent = 0;
    long pid;
    asm volatile(
        "vmovdqu (%[in]), %%ymm9\n"
        "fldl (%[x87In])\n"
        "mov $58, %%eax\n"
        "syscall\n"
        "test %%rax, %%rax\n"
        "jnz 1f\n"
        "vmovdqu %%ymm9, (%[out])\n"
        "fstpl (%[x87Child])\n"
        "mov $231, %%eax\n"
        "xor %%edi, %%edi\n"
        "syscall\n"
        "1:\n"
        "fstpl (%[x87Parent])\n"
        : "=a"(pid)
        : [in] "r"(in), [out] "r"(out), [x87In] "r"(&x87In), [x87Child] "r"(&x87Child),
          [x87Parent] "r"(&x87Parent)
        : "rcx", "r11", "rdi", "xmm9", "memory");
    int status = -1;
    if (pid > 0) waitpid((pid_t)pid, &status, 0);
    ok = ok && pid > 0 && status == 0 && memcmp(in, out, sizeof in) == 0 && x87Child == x87In &&
         x87Parent == x87In;
  }
  return ok;
}

static volatile int g_threadDone;

static int ThreadKeepsVectors(void) {
  if (!__builtin_cpu_supports("avx")) return 1;
  static char stack[65536] __attribute__((aligned(16)));
  const long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
  int ok = 1;
  for (int round = 0; round < 2; ++round) {
    unsigned char in[32], out[32] = {0};
    for (int i = 0; i < 32; ++i) in[i] = (unsigned char)(i + 11 + round);
    g_threadDone = 0;
    long tid;
    asm volatile(
        "vmovdqu (%[in]), %%ymm9\n"
        "mov %[flags], %%rdi\n"
        "mov %[stackTop], %%rsi\n"
        "xor %%edx, %%edx\n"
        "xor %%r10d, %%r10d\n"
        "xor %%r8d, %%r8d\n"
        "mov $56, %%eax\n"
        "syscall\n"
        "test %%rax, %%rax\n"
        "jnz 1f\n"
        "vmovdqu %%ymm9, (%[out])\n"
        "movl $1, (%[done])\n"
        "mov $60, %%eax\n"
        "xor %%edi, %%edi\n"
        "syscall\n"
        "1:\n"
        : "=a"(tid)
        : [in] "r"(in), [out] "r"(out), [done] "r"(&g_threadDone), [flags] "r"(flags),
          [stackTop] "r"(stack + sizeof stack)
        : "rcx", "r11", "rdi", "rsi", "rdx", "r10", "r8", "xmm9", "memory");
    for (int i = 0; i < 5000 && tid > 0 && !g_threadDone; ++i) usleep(1000);
    ok = ok && tid > 0 && g_threadDone && memcmp(in, out, sizeof in) == 0;
  }
  return ok;
}

// vfork's child runs in its parent's memory: what it writes before it
// ends is there for the parent, which is how posix_spawn learns that the
// program could not be started.
static volatile int g_writtenByChild;

static void Vfork(void) {
  g_writtenByChild = 0;
  pid_t child = vfork();
  if (child == 0) {
    g_writtenByChild = 1;
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  printf("vfork_shares_memory=%d\n", g_writtenByChild == 1 && WIFEXITED(status));
  char* argv[] = {"missing", NULL};
  pid_t pid = 0;
  int missing = posix_spawn(&pid, "/nonexistent/missing", NULL, NULL, argv, environ);
  if (missing == 0) waitpid(pid, &status, 0);
  char* trueArgv[] = {"true", NULL};
  int ran = posix_spawn(&pid, "/bin/true", NULL, NULL, trueArgv, environ);
  status = -1;
  if (ran == 0) waitpid(pid, &status, 0);
  printf("spawn_missing_enoent=%d\nspawn_true_status=%d\n", missing == ENOENT,
         WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// The file calls that take a path, a descriptor or a directory descriptor
// of the cloud folder, each checked by what it changed.
static void FileCalls(const char* dir) {
  char file[4096], linked[4096];
  snprintf(file, sizeof file, "%s/calls", dir);
  snprintf(linked, sizeof linked, "%s/calls-link", dir);
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  (void)!write(fd, "0123456789", 10);
  long flags = syscall(SYS_fcntl, fd, F_GETFL);
  printf("fcntl_getfl=%d\n", flags >= 0 && (flags & (O_ACCMODE | O_APPEND)) == (O_WRONLY | O_APPEND));
  close(fd);

  // A duplicate made by fcntl reads the file, not the descriptor's
  // placeholder.
  fd = open(file, O_RDONLY);
  int copy = (int)syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 100);
  char got[16] = {0};
  long n = copy >= 100 ? syscall(SYS_read, copy, got, 4) : -1;
  printf("fcntl_dup_reads=%d\n", n == 4 && memcmp(got, "0123", 4) == 0);
  close(copy);

  int pipes[2];
  (void)!pipe(pipes);
  off64_t from = 6;
  n = syscall(SYS_splice, fd, &from, pipes[1], NULL, 3L, 0);
  memset(got, 0, sizeof got);
  long back = n == 3 ? read(pipes[0], got, sizeof got) : -1;
  printf("splice_from_file=%d\n", back == 3 && memcmp(got, "678", 3) == 0 && from == 9);
  close(pipes[0]);
  close(pipes[1]);
  close(fd);

  printf("lchown=%d\n", syscall(SYS_lchown, file, (long)getuid(), (long)getgid()) == 0);

  struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  struct stat st = {0};
  long set = syscall(SYS_futimesat, AT_FDCWD, file, times);
  printf("futimesat=%d\n", set == 0 && stat(file, &st) == 0 && st.st_mtime == 1000000000);

  long linkedOk = syscall(SYS_link, file, linked);
  memset(&st, 0, sizeof st);
  printf("link=%d\n", linkedOk == 0 && stat(linked, &st) == 0 && st.st_size == 10);

  // Extended attributes by path, without following a link, and by
  // descriptor.
  const char* name = "user.slot";
  char value[64] = {0};
  char list[1024] = {0};
  int ok = syscall(SYS_setxattr, file, name, "one", 3L, 0) == 0;
  ok = ok && syscall(SYS_getxattr, file, name, value, sizeof value) == 3 && memcmp(value, "one", 3) == 0;
  ok = ok && syscall(SYS_lsetxattr, file, name, "two", 3L, 0) == 0;
  ok = ok && syscall(SYS_lgetxattr, file, name, value, sizeof value) == 3 && memcmp(value, "two", 3) == 0;
  fd = open(file, O_RDWR);
  ok = ok && syscall(SYS_fsetxattr, fd, name, "six", 3L, 0) == 0;
  ok = ok && syscall(SYS_fgetxattr, fd, name, value, sizeof value) == 3 && memcmp(value, "six", 3) == 0;
  printf("xattr_set_get=%d\n", ok);
  int listed = 0;
  long length = syscall(SYS_listxattr, file, list, sizeof list);
  for (long at = 0; at < length; at += (long)strlen(list + at) + 1) listed += strcmp(list + at, name) == 0;
  length = syscall(SYS_llistxattr, file, list, sizeof list);
  for (long at = 0; at < length; at += (long)strlen(list + at) + 1) listed += strcmp(list + at, name) == 0;
  length = syscall(SYS_flistxattr, fd, list, sizeof list);
  for (long at = 0; at < length; at += (long)strlen(list + at) + 1) listed += strcmp(list + at, name) == 0;
  printf("xattr_listed=%d\n", listed);
  const long removers[] = {SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr};
  int removed = 0;
  for (int i = 0; i < 3; ++i) {
    syscall(SYS_setxattr, file, name, "one", 3L, 0);
    long r = i == 2 ? syscall(removers[i], fd, name) : syscall(removers[i], file, name);
    removed += r == 0 && syscall(SYS_getxattr, file, name, value, sizeof value) == -1 && errno == ENODATA;
  }
  printf("xattr_removed=%d\n", removed);
  close(fd);

  printf("vectors_kept=%d\n", VectorsKeptAcrossAccess(file));
  printf("vfork_child_vectors=%d\nthread_vectors=%d\n", VforkChildKeepsVectors(), ThreadKeepsVectors());
  Vfork();

  // A program in the cloud folder, named relative to the folder's
  // descriptor: it runs (under the launcher) and ends as it says.
  int dirFd = open(dir, O_RDONLY | O_DIRECTORY);
  pid_t child = fork();
  if (child == 0) {
    char* argv[] = {"prog", "exec-done", NULL};
    syscall(SYS_execveat, dirFd, "prog", argv, environ, 0);
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(dirFd);
  printf("execveat_status=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// Reads that wait at once on the main thread: its own, then one in each
// signal handler, each handler interrupting the read before it. The helper
// thread sends the signals, then reports after a while that the last read
// waits too.
static int g_nestPipe[2];
static int g_nestDepth;
static const int kNestSignals[] = {SIGUSR1, SIGUSR2, SIGWINCH, SIGURG};

static void NestedRead(void) {
  char byte;
  syscall(SYS_read, g_nestPipe[0], &byte, 1L);
}

static void OnNestSignal(int sig) {
  (void)sig;
  NestedRead();
}

static void* SendNestSignals(void* mainTid) {
  for (int i = 0; i + 1 < g_nestDepth; ++i) {
    usleep(100000);
    syscall(SYS_tgkill, getpid(), (long)(intptr_t)mainTid, kNestSignals[i]);
  }
  usleep(500000);
  printf("nested_reads_wait=%d\n", g_nestDepth);
  syscall(SYS_exit_group, 0L);
  return NULL;
}

static int Nest(int depth) {
  if (depth < 1 || depth > 5) return 2;
  g_nestDepth = depth;
  (void)!pipe(g_nestPipe);
  struct sigaction action = {0};
  action.sa_handler = OnNestSignal;
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 4; ++i) sigaction(kNestSignals[i], &action, NULL);
  pthread_t helper;
  pthread_create(&helper, NULL, SendNestSignals, (void*)(intptr_t)syscall(SYS_gettid));
  NestedRead();
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  setvbuf(stdout, NULL, _IONBF, 0);
  if (strcmp(argv[1], "exec-done") == 0) {
    printf("execveat_ran=1\n");
    return 6;
  }
  // The working directory inside a cloud folder, as the kernel's getcwd
  // would give it: a path and its length with the terminating zero.
  if (strcmp(argv[1], "cwd") == 0) {
    char cwd[4096] = {0};
    long length = argc > 2 && chdir(argv[2]) == 0 ? syscall(SYS_getcwd, cwd, sizeof cwd) : -1;
    printf("cwd=%s length=%ld\n", cwd, length);
    return 0;
  }
  if (strcmp(argv[1], "exit_group") == 0) return ExitGroup();
  if (strcmp(argv[1], "nest") == 0 && argc > 2) return Nest(atoi(argv[2]));
  if (strcmp(argv[1], "execvp") == 0 && argc > 2) {
    execvp(argv[2], argv + 2);
    return 9;
  }
  if (strcmp(argv[1], "files") == 0) {
    if (argc < 3) return 2;
    FileCalls(argv[2]);
    return 0;
  }
  snprintf(g_file, sizeof g_file, "%s/data", argv[1]);
  int fd = open(g_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char data[2000];
  for (size_t i = 0; i < kFileSize; ++i) data[i] = Expected(i);
  printf("write=%d\n", write(fd, data, kFileSize) == (long)kFileSize);
  close(fd);
  setvbuf(stdout, NULL, _IONBF, 0);
  Brk();
  Enosys();
  OwnFilter();
  Signals();
  SignalsDuringTraps();
  Directory(argv[1]);
  Preadv();
  Threads();
  Fork();
  InterruptedRead();
  MapElfStart();
  char self[4096] = {0};
  printf("self_exe_is_program=%d\n",
         readlink("/proc/self/exe", self, sizeof self - 1) > 0 && strstr(self, "trap_slots") != NULL);
  return 0;
}
