#include "libc/PointerProbe.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>

#include <atomic>
#include <cstdint>

#include "libc/RealFunctions.h"

volatile unsigned char SegvHandlerReady = 0;

namespace {

constexpr int kHandlerFlags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
// After a default action that returned (a debugger swallowed the signal):
// the alternate stack is not asked for again.
constexpr int kReinstallFlags = SA_SIGINFO | SA_NODEFER;

// The ways back out of a pointer-array probe and of a page touch that
// faulted; null while none runs on the thread. Volatile: the handler reads
// them, so the stores around a touch must not be merged away. Two of them,
// because a page touch must be recognised before the cloud-mapping step and
// a probe after it. Initial-exec: the general model would ask the dynamic
// loader for the address on each access.
constinit thread_local sigjmp_buf* volatile t_probeExit [[gnu::tls_model("initial-exec")]] = nullptr;
constinit thread_local sigjmp_buf* volatile t_touchExit [[gnu::tls_model("initial-exec")]] = nullptr;

// The program's handler and flags as the handler reads them: one 16-byte
// unit, so that a handler is never called with another action's flags.
// Written under g_actionMutex, read lock-free with cmpxchg16b (libatomic's
// 16-byte path may take a lock, which a signal handler must not).
struct alignas(16) ChainSlot {
  uint64_t handler;  // 0: the default action
  uint64_t flags;    // sa_flags, zero-extended
};
ChainSlot g_chain = {0, 0};

// Compares *slot with expected and stores desired when equal; otherwise
// expected gets what *slot holds.
bool CompareExchange16(ChainSlot* slot, ChainSlot& expected, const ChainSlot& desired) {
  bool equal;
  asm volatile("lock cmpxchg16b %1"
               : "=@ccz"(equal), "+m"(*slot), "+a"(expected.handler), "+d"(expected.flags)
               : "b"(desired.handler), "c"(desired.flags)
               : "memory");
  return equal;
}

ChainSlot ReadChain() {
  ChainSlot seen = {0, 0};
  CompareExchange16(&g_chain, seen, seen);
  return seen;
}

void StoreChain(const ChainSlot& value) {
  ChainSlot seen = ReadChain();
  while (!CompareExchange16(&g_chain, seen, value)) {
  }
}

ChainSlot SlotOf(const struct sigaction& action) {
  return {reinterpret_cast<uint64_t>(action.sa_sigaction),
          static_cast<uint64_t>(static_cast<unsigned int>(action.sa_flags))};
}

// The mask the program's handler runs under, beside the slot. A sequence
// counter, odd while a change is being written, ties the two together: the
// handler reads both again until the counter shows one whole action, so a
// handler never runs with the other action's mask. Writers hold
// g_actionMutex and never fault between the two increments.
std::atomic<uint64_t> g_chainMask{0};
std::atomic<uint64_t> g_chainSequence{0};

uint64_t MaskWord(const sigset_t& set) {
  uint64_t word;
  memcpy(&word, &set, sizeof word);  // signals 1 to 64, all that Linux has
  return word;
}

// Under g_actionMutex.
void PublishChain(const struct sigaction& action) {
  g_chainSequence.fetch_add(1, std::memory_order_acq_rel);
  g_chainMask.store(MaskWord(action.sa_mask), std::memory_order_relaxed);
  StoreChain(SlotOf(action));
  g_chainSequence.fetch_add(1, std::memory_order_release);
}

// The slot and the mask of one action. Lock-free; spins only while another
// thread is between its two increments.
ChainSlot ReadChainAndMask(uint64_t& maskWord) {
  for (;;) {
    const uint64_t before = g_chainSequence.load(std::memory_order_acquire);
    if (before & 1) {
      __builtin_ia32_pause();
      continue;
    }
    ChainSlot chain = ReadChain();
    maskWord = g_chainMask.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (g_chainSequence.load(std::memory_order_relaxed) == before) return chain;
  }
}

// Guards the recorded action and the writers of the slot. Never taken in
// the handler.
pthread_mutex_t g_actionMutex = PTHREAD_MUTEX_INITIALIZER;
// What sigaction reports as the old action: the whole record.
struct sigaction g_programAction;
bool g_installed = false;  // under g_actionMutex

std::atomic<SegvDeathHook> g_deathHook{nullptr};
std::atomic<ProgramSegvCaller> g_programCaller{nullptr};
std::atomic<CloudFaultService> g_cloudService{nullptr};
std::atomic<bool> g_engineRunning{false};

struct ActionLock {
  ActionLock() { pthread_mutex_lock(&g_actionMutex); }
  ~ActionLock() { pthread_mutex_unlock(&g_actionMutex); }
  ActionLock(const ActionLock&) = delete;
  ActionLock& operator=(const ActionLock&) = delete;
};

// A fork taken while another thread changes the action would leave the
// child's only copy of the mutex locked: hold it across the fork.
void LockActionForFork() { pthread_mutex_lock(&g_actionMutex); }
void UnlockActionAfterFork() { pthread_mutex_unlock(&g_actionMutex); }

void InstallLocked() {
  if (g_installed) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = EngineSegvHandler;
  sa.sa_flags = kHandlerFlags;
  sigemptyset(&sa.sa_mask);
  struct sigaction before;
  memset(&before, 0, sizeof before);
  if (real_sigaction(SIGSEGV, &sa, &before) != 0) return;
  g_programAction = before;
  PublishChain(before);
  g_installed = true;
  (void)pthread_atfork(LockActionForFork, UnlockActionAfterFork, UnlockActionAfterFork);
  SegvHandlerReady = 1;
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// The recorded action as sigaction reports it. The handler resets a
// one-shot action in the slot alone (it may take no lock); the record
// follows here, under the lock, the next time it is read.
struct sigaction ReportedAction() {
  struct sigaction reported = g_programAction;
  if (ReadChain().handler == 0 && reported.sa_handler != SIG_DFL &&
      (reported.sa_flags & SA_RESETHAND)) {
    // Reset by the handler when the one-shot action ran.
    reported.sa_handler = SIG_DFL;
    reported.sa_flags &= ~(SA_RESETHAND | SA_SIGINFO);
    g_programAction = reported;
  }
  return reported;
}

void RecoverTo(sigjmp_buf* volatile& exit) {
  sigjmp_buf* target = exit;
  exit = nullptr;
  siglongjmp(*target, 1);
}

// The default action for a fault that nothing else took: the crash
// reporter when one is set; else, for a real fault, the default action and
// a return, so the instruction faults again and the kernel kills the
// process with that fault's siginfo (and core). A sent SIGSEGV is raised
// again under the default action.
void DefaultAction(int sig, siginfo_t* info, void* context, int savedErrno) {
  if (SegvDeathHook hook = g_deathHook.load(std::memory_order_acquire)) hook(sig, info, context);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)real_sigaction(SIGSEGV, &dfl, nullptr);
  if (info && info->si_code > 0) return;
  raise(SIGSEGV);
  static const char kStillAlive[] =
      "TAVO SEGV TRACKING FAULT: reached mmap_segv_exit Recovered after No handler exit! Must be "
      "a debugger intervention?\n";
  (void)real_fwrite(kStillAlive, 1, sizeof kStillAlive - 1, stderr);
  struct sigaction again;
  memset(&again, 0, sizeof again);
  again.sa_sigaction = EngineSegvHandler;
  again.sa_flags = kReinstallFlags;
  sigemptyset(&again.sa_mask);
  (void)real_sigaction(SIGSEGV, &again, nullptr);
  errno = savedErrno;
}

// Hands the fault to the program's recorded action as the kernel would
// have: a one-shot action is reset before its call, the action's mask is
// blocked during it, SIG_IGN and the default take the default action
// (ignoring a synchronous SIGSEGV is not possible).
void ChainToProgramSegvHandler(int sig, siginfo_t* info, void* context, int savedErrno) {
  errno = savedErrno;
  uint64_t maskWord = 0;
  ChainSlot chain = ReadChainAndMask(maskWord);
  const uint64_t self = reinterpret_cast<uint64_t>(EngineSegvHandler);
  const uint64_t ignore = reinterpret_cast<uint64_t>(SIG_IGN);
  if (chain.handler == 0 || chain.handler == ignore || chain.handler == self) {
    DefaultAction(sig, info, context, savedErrno);
    return;
  }
  if (chain.flags & SA_RESETHAND) {
    ChainSlot seen = chain;
    // Lost only to a sigaction of another thread, whose action then stands.
    (void)CompareExchange16(&g_chain, seen, ChainSlot{0, 0});
  }
  sigset_t mask, before;
  bool masked = false;
  if (maskWord != 0) {
    sigemptyset(&mask);
    memcpy(&mask, &maskWord, sizeof maskWord);
    // SIGSEGV itself stays open, so the probes keep working in the handler.
    sigdelset(&mask, SIGSEGV);
    masked = pthread_sigmask(SIG_BLOCK, &mask, &before) == 0;
  }
  if (ProgramSegvCaller caller = g_programCaller.load(std::memory_order_acquire)) {
    caller(chain.handler, (chain.flags & SA_SIGINFO) ? 1 : 0, sig, info, context);
  } else if (chain.flags & SA_SIGINFO) {
    reinterpret_cast<void (*)(int, siginfo_t*, void*)>(chain.handler)(sig, info, context);
  } else {
    reinterpret_cast<void (*)(int)>(chain.handler)(sig);
  }
  if (masked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Runs touch() with a fault turned into a false answer through `exit`.
// Jumping out of the handler needs no mask restore (SA_NODEFER keeps
// SIGSEGV open in it), so a probe makes no system call.
template <typename Touch>
bool Guarded(sigjmp_buf* volatile& exitSlot, Touch touch) {
  EnsureSegvHandlerInstalled();
  sigjmp_buf exit;
  sigjmp_buf* volatile outer = exitSlot;
  if (sigsetjmp(exit, 0) != 0) {
    exitSlot = outer;
    return false;
  }
  exitSlot = &exit;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  touch();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  exitSlot = outer;
  return true;
}

// The probes' touches of the program's memory, in assembly so that a fault
// needs no jump buffer: each is a leaf that keeps nothing on the stack, so
// the handler recovers from a fault inside one by moving the instruction
// pointer to the shared landing, which returns 0 to the caller as the
// function itself would have returned (a normal return, which also keeps a
// shadow stack in step). Every path argument is probed: a sigsetjmp per
// probe was most of a pass-through call's own cost. Each answers 1 when it
// ran to its end.
//
// tavo_probe_scan_string(text, limit) reads the string up to its NUL or
// `limit` bytes (limit > 0), 16 aligned bytes at a time (SSE2, which every
// x86-64 has). An aligned block never spans two pages, so the bytes read
// around the string fault exactly when one of its own would; the bytes
// before the start do not count. It answers a bool (eax 0 or 1), so that
// a caller may end in a jump to it.
// tavo_probe_touch_read / _write(first, last) touch the byte at `first` and
// the first byte of every further page up to `last`; the write touch is an
// atomic add of 0, which needs write access but changes nothing, even while
// another thread writes the same byte.
extern "C" {
bool tavo_probe_scan_string(const char* text, size_t limit);
int tavo_probe_touch_read(uintptr_t first, uintptr_t last);
int tavo_probe_touch_write(uintptr_t first, uintptr_t last);
extern const char tavo_probe_code_begin[];
extern const char tavo_probe_code_end[];
extern const char tavo_probe_fault_landing[];
}

// One section for all of them (the handler's range must hold them all),
// named after the first, as scripts/preload-start-order.py names the
// section of each function it lays out.
asm(R"asm(
  .pushsection .text.tavo_probe_scan_string,"ax",@progbits
  .p2align 4
  .hidden tavo_probe_code_begin
  .hidden tavo_probe_code_end
  .hidden tavo_probe_fault_landing
  .hidden tavo_probe_scan_string
  .hidden tavo_probe_touch_read
  .hidden tavo_probe_touch_write
tavo_probe_code_begin:
  .type tavo_probe_scan_string, @function
tavo_probe_scan_string:
  mov %edi, %ecx
  and $15, %ecx                  # ecx: the string's offset in its block
  mov %rdi, %rdx
  and $-16, %rdx                 # rdx: the block being read
  pxor %xmm1, %xmm1
  movdqa (%rdx), %xmm0
  pcmpeqb %xmm1, %xmm0
  pmovmskb %xmm0, %eax
  shr %cl, %eax                  # a zero byte of the string's own? (a
  test %eax, %eax                #   shift by 0 sets no flags)
  jnz 2f
  mov $16, %r9d
  sub %rcx, %r9                  # r9: string bytes covered so far
1:
  cmp %rsi, %r9                  # the limit covered?
  jae 2f
  add $16, %rdx
  movdqa (%rdx), %xmm0
  pcmpeqb %xmm1, %xmm0
  pmovmskb %xmm0, %eax
  add $16, %r9
  test %eax, %eax
  jz 1b
2:
  mov $1, %eax
  ret
  .size tavo_probe_scan_string, .-tavo_probe_scan_string

  # One touch per page from `first` (rdi) to `last` (rsi).
  .macro TAVO_PROBE_TOUCH_PAGES name, touch
  .type \name, @function
\name:
  \touch
  mov %rdi, %rax
  and $-4096, %rax
  add $4096, %rax
  cmp %rdi, %rax
  jbe 1f
  cmp %rsi, %rax
  ja 1f
  mov %rax, %rdi
  jmp \name
1:
  mov $1, %eax
  ret
  .size \name, .-\name
  .endm

  TAVO_PROBE_TOUCH_PAGES tavo_probe_touch_read, "movzbl (%rdi), %eax"
  TAVO_PROBE_TOUCH_PAGES tavo_probe_touch_write, "lock addb $0, (%rdi)"
tavo_probe_code_end:

tavo_probe_fault_landing:
  xor %eax, %eax
  ret
  .popsection
)asm");

// Sends a fault inside one of the probes' touches to their landing; false
// for any other fault.
bool LandProbeFault(void* context) {
  if (!context) return false;
  greg_t& ip = static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP];
  const uintptr_t at = static_cast<uintptr_t>(ip);
  if (at < reinterpret_cast<uintptr_t>(tavo_probe_code_begin) ||
      at >= reinterpret_cast<uintptr_t>(tavo_probe_code_end)) {
    return false;
  }
  ip = static_cast<greg_t>(reinterpret_cast<uintptr_t>(tavo_probe_fault_landing));
  return true;
}

// Calls touch(first, last) for a range, with the checks of its bounds.
bool TouchRange(const void* buffer, size_t length, int (*touch)(uintptr_t, uintptr_t)) {
  if (length == 0) return true;
  if (!buffer) return false;
  uintptr_t first = reinterpret_cast<uintptr_t>(buffer);
  uintptr_t last = first + length - 1;
  if (last < first) return false;  // wraps around the address space
  EnsureSegvHandlerInstalled();
  return touch(first, last) != 0;
}

bool ScanString(const char* text, size_t limit) {
  return limit == 0 || tavo_probe_scan_string(text, limit);
}

// The fault service's page touches, under their own exit (see t_touchExit).
void ReadByte(const void* p) { (void)*static_cast<const volatile char*>(p); }
// An atomic add of 0 needs write access but changes nothing, even while
// another thread writes the same byte.
void WriteByteUnchanged(void* p) { __atomic_fetch_add(static_cast<char*>(p), 0, __ATOMIC_RELAXED); }

}  // namespace

// Small and allocation-free: it may run on a program's alternate stack of a
// few pages. Only a real fault (si_code > 0) may be a touch's, a cloud
// mapping's or a probe's; a sent SIGSEGV always goes to the program.
void EngineSegvHandler(int sig, siginfo_t* info, void* context) {
  int savedErrno = errno;
  if (info && info->si_code > 0) {
    if (t_touchExit) RecoverTo(t_touchExit);
    // Before the probes: a probed buffer inside a cloud mapping must be
    // loaded, not answered with EFAULT.
    if (info->si_code == SEGV_ACCERR && g_engineRunning.load(std::memory_order_acquire)) {
      CloudFaultService service = g_cloudService.load(std::memory_order_acquire);
      if (service && service(info, context)) {
        errno = savedErrno;
        return;
      }
    }
    if (LandProbeFault(context)) {
      errno = savedErrno;
      return;
    }
    if (t_probeExit) RecoverTo(t_probeExit);
  }
  ChainToProgramSegvHandler(sig, info, context, savedErrno);
}

namespace {

// The first probe's installation, out of the probes' way.
[[gnu::cold, gnu::noinline]] void InstallSegvHandlerOnce() {
  ActionLock lock;
  InstallLocked();
}

}  // namespace

void EnsureSegvHandlerInstalled() {
  if (SegvHandlerReady) [[likely]]
    return;
  InstallSegvHandlerOnce();
}

void RecordProgramSegvAction(const struct sigaction* action, struct sigaction* old) {
  ActionLock lock;
  InstallLocked();
  struct sigaction wanted;
  if (action) wanted = *action;  // before old is written: they may share memory
  if (old) *old = ReportedAction();
  if (!action) return;
  g_programAction = wanted;
  PublishChain(wanted);
}

sighandler_t RecordProgramSegvHandler(sighandler_t handler) {
  ActionLock lock;
  InstallLocked();
  sighandler_t before = ReportedAction().sa_handler;
  struct sigaction wanted;
  memset(&wanted, 0, sizeof wanted);
  wanted.sa_handler = handler;
  sigemptyset(&wanted.sa_mask);
  g_programAction = wanted;
  PublishChain(wanted);
  return before;
}

void SetSegvDeathHook(SegvDeathHook hook) { g_deathHook.store(hook, std::memory_order_release); }

void SetProgramSegvCaller(ProgramSegvCaller caller) {
  g_programCaller.store(caller, std::memory_order_release);
}

void SetCloudFaultService(CloudFaultService service) {
  g_cloudService.store(service, std::memory_order_release);
}

void SetCloudFaultEngineRunning(bool running) {
  g_engineRunning.store(running, std::memory_order_release);
}

bool ProbeString(const char* text, size_t limit) {
  if (!text) return false;
  EnsureSegvHandlerInstalled();
  return ScanString(text, limit);
}

bool ProbeReadableRange(const void* buffer, size_t length) {
  return TouchRange(buffer, length, tavo_probe_touch_read);
}

bool ProbeWritableRange(void* buffer, size_t length) {
  return TouchRange(buffer, length, tavo_probe_touch_write);
}

bool ProbePointerArray(const void* const* array) {
  if (!array) return false;
  return Guarded(t_probeExit, [&] {
    const void* const volatile* p = array;
    for (size_t i = 0; i < kPointerArrayLimit && p[i] != nullptr; ++i) {
    }
  });
}

bool ProbeStringVector(char* const* vector, size_t stringLimit) {
  if (!ProbePointerArray(reinterpret_cast<const void* const*>(vector))) return false;
  for (size_t i = 0; i < kPointerArrayLimit && vector[i]; ++i)
    if (!ScanString(vector[i], stringLimit)) return false;
  return true;
}

bool ProbeIovecArray(const struct iovec* iov, int count, bool writable) {
  if (count <= 0 || count > IOV_MAX) return true;
  if (!ProbeReadableRange(iov, sizeof(struct iovec) * static_cast<size_t>(count))) return false;
  for (int i = 0; i < count; ++i) {
    bool ok = writable ? ProbeWritableRange(iov[i].iov_base, iov[i].iov_len)
                       : ProbeReadableRange(iov[i].iov_base, iov[i].iov_len);
    if (!ok) return false;
  }
  return true;
}

bool RunFaultGuarded(void (*body)(void*), void* arg) {
  // A fault while SIGSEGV is blocked (a shell blocks signals around vfork)
  // kills the process without calling the handler: unblocked for body.
  sigset_t segv, before;
  sigemptyset(&segv);
  sigaddset(&segv, SIGSEGV);
  const bool unblocked = pthread_sigmask(SIG_UNBLOCK, &segv, &before) == 0;
  bool ok = Guarded(t_probeExit, [&] { body(arg); });
  if (unblocked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return ok;
}

bool TouchPageRead(const void* at) {
  return Guarded(t_touchExit, [&] { ReadByte(at); });
}

bool TouchPageWrite(void* at) {
  return Guarded(t_touchExit, [&] { WriteByteUnchanged(at); });
}
