// The launcher's own threads never block SIGSYS or SIGILL: under the
// seccomp filter a library the launcher loads at run time (a name-service
// module, say) makes system calls outside the launcher's range, and a
// trap signal that finds itself blocked ends the whole process.
#include <signal.h>

extern "C" int __real_pthread_sigmask(int how, const sigset_t* set, sigset_t* old);

extern "C" int __wrap_pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  if (!set || how == SIG_UNBLOCK) return __real_pthread_sigmask(how, set, old);
  sigset_t allowed = *set;
  sigdelset(&allowed, SIGSYS);
  sigdelset(&allowed, SIGILL);
  return __real_pthread_sigmask(how, &allowed, old);
}
