// The loader "mmap_loop" and its fault workers "mmap_loop_job": a faulting
// thread sits in its SIGSEGV handler and may hold any lock, so it only
// writes a request to a pipe and waits for its answer word; the loader
// hands each fault to a worker (at most 21 at once, then serves them
// itself), which loads the chunk through the file's handle.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <ctime>

#include "common/PrivateRange.h"
#include "interpose/context/mmap/CloudMmap.h"
#include "interpose/context/mmap/MmapEngine.h"
#include "libc/PointerProbe.h"
#include "libc/RawSyscall.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

enum MmapRequestType : uint8_t {
  kReadFault = 0,
  kWriteFault = 1,
  kSync = 2,
  kPark = 3,
  kResume = 4,
  kStop = 5,
  kPing = 6,
};

// The 48 bytes on the request pipe, echoed on the reply pipe as a wake-up.
struct MmapRequest {
  uint8_t type;
  uint8_t padding[3];
  int32_t descriptor;
  uint64_t address;
  uint64_t length;
  uint64_t answerWord;  // the sender's int32 answer, 0 until answered
  uint64_t tidWord;     // int32 that gets the serving thread's kernel id
  uint64_t threadWord;  // uint64 that gets the serving thread's pthread handle
};
static_assert(sizeof(MmapRequest) == 48);

constexpr int kMaxFaultWorkers = 20;  // started while at most this many run

// The sender's side runs in a signal handler, so it uses raw system calls:
// they are no cancellation points, and a waiter cancelled in the C
// library's poll would leave its answer word on a freed stack.
int32_t SendMmapRequest(MmapRequest& request) {
  MmapEngine& e = Engine();
  volatile int32_t answer = 0;
  int32_t tid = -1;
  uint64_t thread = 0;
  request.answerWord = reinterpret_cast<uint64_t>(&answer);
  request.tidWord = reinterpret_cast<uint64_t>(&tid);
  request.threadWord = reinterpret_cast<uint64_t>(&thread);
  long sent;
  do {
    sent = raw::Syscall(SYS_write, e.requestWrite, reinterpret_cast<long>(&request),
                        sizeof request);
  } while (sent == -EINTR);
  if (sent != sizeof request) return kNoAccess;
  while (__atomic_load_n(&answer, __ATOMIC_ACQUIRE) == 0) {
    struct pollfd wait {e.replyRead, POLLIN, 0};
    (void)raw::Syscall(SYS_poll, reinterpret_cast<long>(&wait), 1, 10);
  }
  // One echo per answered request: taking one keeps the pipe from filling.
  MmapRequest echo;
  (void)raw::Syscall(SYS_read, e.replyRead, reinterpret_cast<long>(&echo), sizeof echo);
  return answer;
}

void Answer(const MmapRequest& request, int32_t value) {
  if (request.tidWord) *reinterpret_cast<int32_t*>(request.tidWord) = raw::Gettid();
  if (request.threadWord) *reinterpret_cast<uint64_t*>(request.threadWord) = pthread_self();
  __atomic_store_n(reinterpret_cast<int32_t*>(request.answerWord), value, __ATOMIC_RELEASE);
  // The waiter may have returned already: from here on only our copy.
  (void)raw::Syscall(SYS_write, Engine().replyWrite, reinterpret_cast<long>(&request),
                     sizeof request);
}

void ServeFault(const MmapRequest& request) {
  int answer = ServicePageFault(request.address, request.descriptor,
                                request.type == kWriteFault);
  Answer(request, answer);
  Engine().loadsInProgress.fetch_sub(1);
}

void* FaultWorker(void* argument) {
  MmapRequest request;
  memcpy(&request, argument, sizeof request);
  delete static_cast<MmapRequest*>(argument);
  pthread_setname_np(pthread_self(), "mmap_loop_job");
  ServeFault(request);
  // The worker itself counts down, whatever became of the faulting thread.
  Engine().faultWorkers.fetch_sub(1);
  return nullptr;
}

void WaitUntilNoLoads() {
  while (Engine().loadsInProgress.load() != 0) {
    struct timespec pause {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void StartWorkerOrServe(const MmapRequest& request) {
  MmapEngine& e = Engine();
  e.loadsInProgress.fetch_add(1);
  if (e.faultWorkers.load() <= kMaxFaultWorkers) {
    e.faultWorkers.fetch_add(1);
    auto* copy = new MmapRequest(request);
    if (StartEngineThread(FaultWorker, copy, nullptr)) return;
    delete copy;
    e.faultWorkers.fetch_sub(1);
  }
  ServeFault(request);
}

void* LoaderLoop(void*) {
  MmapEngine& e = Engine();
  for (;;) {
    MmapRequest request;
    ssize_t n = real_read(e.requestRead, &request, sizeof request);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof request) break;
    if (request.type == kReadFault || request.type == kWriteFault) {
      StartWorkerOrServe(request);
    } else if (request.type == kPark) {
      WaitUntilNoLoads();
      Answer(request, 1);
      // The forking thread holds the engine lock until the fork is over.
      pthread_mutex_lock(&e.engineLock);
      pthread_mutex_unlock(&e.engineLock);
    } else if (request.type == kStop) {
      Answer(request, 1);
      break;
    } else if (request.type == kResume || request.type == kPing) {
      Answer(request, 1);
    }
  }
  // The stopping side closes the pipes once it sees this.
  e.loaderGone.store(true);
  return nullptr;
}

// The SIGSEGV handler's side: only faults inside a mapping of ours.
bool ServeCloudFault(siginfo_t* info, void* context) {
  MmapEngine& e = Engine();
  uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  if (address < e.mappedLow.load() || address >= e.mappedHigh.load()) return false;
  MmapSpan span = e.map.SpanAt(address);
  if (span.descriptor < 0 || e.requestWrite < 0) return false;
  // Bit 1 of the page-fault error code: the access was a write.
  auto* uc = static_cast<ucontext_t*>(context);
  bool write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
  MmapRequest request{};
  request.type = write ? kWriteFault : kReadFault;
  request.descriptor = span.descriptor;
  request.address = address;
  request.length = 1;
  int32_t answer = SendMmapRequest(request);
  if (answer > 0) return true;
  if (!IsBusAnswer(answer)) return false;
  // What the kernel gives for a file page it cannot provide.
  siginfo_t bus;
  memset(&bus, 0, sizeof bus);
  bus.si_signo = SIGBUS;
  bus.si_code = BUS_ADRERR;
  bus.si_addr = info->si_addr;
  (void)raw::Syscall(SYS_rt_tgsigqueueinfo, raw::Syscall(SYS_getpid), raw::Gettid(), SIGBUS,
                     reinterpret_cast<long>(&bus));
  return true;
}

}  // namespace

bool StartEngineThread(void* (*body)(void*), void* argument, const char* name) {
  sigset_t all, old;
  sigfillset(&all);
  sigdelset(&all, SIGSEGV);
  bool masked = pthread_sigmask(SIG_SETMASK, &all, &old) == 0;
  pthread_t thread;
  bool started = pthread_create(&thread, nullptr, body, argument) == 0;
  if (masked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) return false;
  if (name) pthread_setname_np(thread, name);
  pthread_detach(thread);
  return true;
}

namespace {
// Built in place on first use, without a function-local static: the fork
// handlers reach it while the statics' own fork lock is held.
alignas(MmapEngine) unsigned char g_engineStorage[sizeof(MmapEngine)];
std::atomic<int> g_engineState{0};  // 0 not built, 1 building, 2 built
}  // namespace

MmapEngine& Engine() {
  if (g_engineState.load(std::memory_order_acquire) != 2) {
    int expected = 0;
    if (g_engineState.compare_exchange_strong(expected, 1)) {
      new (g_engineStorage) MmapEngine;
      g_engineState.store(2, std::memory_order_release);
    }
    while (g_engineState.load(std::memory_order_acquire) != 2) sched_yield();
  }
  return *reinterpret_cast<MmapEngine*>(g_engineStorage);
}

bool EngineBuilt() { return g_engineState.load(std::memory_order_acquire) == 2; }

void StartEngineLocked() {
  MmapEngine& e = Engine();
  if (e.running.load()) return;
  int request[2], reply[2];
  if (real_pipe2(request, O_CLOEXEC) != 0) return;
  if (real_pipe2(reply, O_CLOEXEC | O_NONBLOCK) != 0) {
    real_close(request[0]);
    real_close(request[1]);
    return;
  }
  e.requestRead = MoveToPrivateRange(request[0]);
  e.requestWrite = MoveToPrivateRange(request[1]);
  e.replyRead = MoveToPrivateRange(reply[0]);
  e.replyWrite = MoveToPrivateRange(reply[1]);
  e.loaderGone.store(false);
  if (!StartEngineThread(LoaderLoop, nullptr, "mmap_loop")) {
    e.loaderGone.store(true);
    StopEngineLocked();
    return;
  }
  SetCloudFaultService(ServeCloudFault);
  e.running.store(true);
  SetCloudFaultEngineRunning(true);
  MmapRequest ping{};
  ping.type = kPing;
  ping.descriptor = static_cast<int32_t>(getpid());
  (void)SendMmapRequest(ping);
}

void EnsureEngineStarted() {
  EnsureSegvHandlerInstalled();
  RegisterEarlyForkSettle();
  MmapEngine& e = Engine();
  if (e.running.load()) return;
  pthread_mutex_lock(&e.engineLock);
  StartEngineLocked();
  pthread_mutex_unlock(&e.engineLock);
}

void StopEngineLocked() {
  MmapEngine& e = Engine();
  if (!e.loaderGone.load() && e.requestWrite >= 0) {
    MmapRequest stop{};
    stop.type = kStop;
    stop.descriptor = -1;
    (void)SendMmapRequest(stop);
    while (!e.loaderGone.load()) sched_yield();
  }
  SetCloudFaultEngineRunning(false);
  e.running.store(false);
  for (int* fd : {&e.requestRead, &e.requestWrite, &e.replyRead, &e.replyWrite}) {
    if (*fd >= 0) ClosePrivateFd(*fd);
    *fd = -1;
  }
}

void ParkLoader() {
  MmapEngine& e = Engine();
  if (!e.running.load() || e.loaderGone.load()) return;
  MmapRequest park{};
  park.type = kPark;
  park.descriptor = static_cast<int32_t>(getpid());
  (void)SendMmapRequest(park);
}

void ResumeLoader() {
  MmapEngine& e = Engine();
  if (!e.running.load() || e.loaderGone.load()) return;
  MmapRequest resume{};
  resume.type = kResume;
  resume.descriptor = static_cast<int32_t>(getpid());
  (void)SendMmapRequest(resume);
}

void ForgetLoaderInChild() {
  MmapEngine& e = Engine();
  // The loader and the workers did not come along; their pipes are ours.
  e.loaderGone.store(true);
  e.loadsInProgress.store(0);
  e.faultWorkers.store(0);
  e.windowsInFlight.store(0);
  StopEngineLocked();
}

}  // namespace tavo
