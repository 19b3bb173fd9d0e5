/* System-call sites reached at run time, under tavo-static:
 *   threads     16 threads make the same calls at once from their first
 *               call on, while the launcher patches the sites lazily;
 *               prints "threads=ok" when every answer was right;
 *   selfmodify  writes a syscall into its own (writable) code, where the
 *               load-time sweep saw none, and runs it. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kThreads = 16, kRounds = 2000 };

static pthread_barrier_t g_start;
static int g_wrong;
static pid_t g_parent;
static uid_t g_uid;

static void* Caller(void* unused) {
  (void)unused;
  pthread_barrier_wait(&g_start);
  for (int i = 0; i < kRounds; ++i) {
    struct stat st;
    if (getppid() != g_parent || getuid() != g_uid || stat("/", &st) != 0 || !S_ISDIR(st.st_mode))
      __atomic_add_fetch(&g_wrong, 1, __ATOMIC_SEQ_CST);
  }
  return NULL;
}

/* Room in the text: the sweep finds only nops here. */
__attribute__((noinline, aligned(64))) static long Padding(void) {
  __asm__ volatile(".fill 32, 1, 0x90");
  return 0;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "threads") == 0) {
    g_parent = getppid();
    g_uid = getuid();
    pthread_t threads[kThreads];
    pthread_barrier_init(&g_start, NULL, kThreads);
    for (int i = 0; i < kThreads; ++i) pthread_create(&threads[i], NULL, Caller, NULL);
    for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
    printf("threads=%s\n", g_wrong ? "wrong" : "ok");
    return 0;
  }
  if (strcmp(mode, "selfmodify") == 0) {
    /* mov eax, 39 (getpid); syscall; ret */
    static const unsigned char code[] = {0xB8, 0x27, 0, 0, 0, 0x0F, 0x05, 0xC3};
    unsigned char* at = (unsigned char*)Padding;
    memcpy(at, code, sizeof code);
    long (*call)(void) = (long (*)(void))at;
    printf("selfmodify=%d\n", call() == getpid());
    return 0;
  }
  return 2;
}
