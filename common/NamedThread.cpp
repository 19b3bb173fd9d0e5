#include "common/NamedThread.h"

#include <pthread.h>
#include <signal.h>

std::thread StartNamedThread(const std::string& name, std::function<void()> body) {
  sigset_t all, old;
  sigfillset(&all);
  sigdelset(&all, SIGSEGV);
  const bool blocked = pthread_sigmask(SIG_SETMASK, &all, &old) == 0;
  std::thread thread;
  try {
    thread = std::thread([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    });
  } catch (...) {
    if (blocked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  if (blocked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}
