#include "clientfs/HandleTimes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "libc/RealFunctions.h"

namespace {

class LocalHandleTimeSetter : public HandleTimeSetter {
 public:
  int setTimes(int, const std::string& path, const struct timespec times[2]) override {
    return real_utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
};

LocalHandleTimeSetter g_local;
std::atomic<HandleTimeSetter*> g_setter{&g_local};

}  // namespace

HandleTimeSetter& GetHandleTimeSetter() { return *g_setter.load(std::memory_order_acquire); }

void SetHandleTimeSetter(HandleTimeSetter* setter) {
  g_setter.store(setter ? setter : &g_local, std::memory_order_release);
}
