/* A static program whose tasks a tracer must follow:
 *   traced_tree_static threads N   N threads, each calling getppid 5 times
 *   traced_tree_static fork N      N child processes, each the same
 * and the main thread the same once all are done. Exits with 7 when every
 * task ran and ended, 1 otherwise. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kCalls = 5, kMaxTasks = 16 };

static void* Calls(void* unused) {
  (void)unused;
  for (int i = 0; i < kCalls; ++i) (void)syscall(SYS_getppid);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int n = atoi(argv[2]);
  if (n < 1 || n > kMaxTasks) return 2;
  if (strcmp(argv[1], "threads") == 0) {
    pthread_t threads[kMaxTasks];
    for (int i = 0; i < n; ++i) {
      if (pthread_create(&threads[i], NULL, Calls, NULL) != 0) return 1;
    }
    for (int i = 0; i < n; ++i) pthread_join(threads[i], NULL);
  } else if (strcmp(argv[1], "fork") == 0) {
    for (int i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid < 0) return 1;
      if (pid == 0) {
        Calls(NULL);
        _exit(0);
      }
    }
    for (int i = 0; i < n; ++i) {
      int status = 0;
      if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
  } else {
    return 2;
  }
  Calls(NULL);
  return 7;
}
