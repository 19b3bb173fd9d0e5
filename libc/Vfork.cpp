// real_vfork: vfork that gives the parent its stack back. A vfork child runs
// on the parent's stack; whatever it overwrites there before it execs or
// exits (return addresses and frames of the calls that led to vfork) would
// be wrong when the parent resumes. The stretch from the stack pointer up to
// the caller's given address is saved before vfork and copied back in the
// parent before any of it is used again.
#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "libc/PrivateAlloc.h"
#include "libc/ProcessId.h"
#include "libc/RealFunctions.h"
#include "libc/Resolver.h"
#include "libc/ThreadId.h"

namespace {

constexpr size_t kMinSaveBuffer = 8192;
constexpr size_t kSaveHeader = 64;  // callee-saved registers of the caller

}  // namespace

// VforkKeepingStack(vfork, save, top): saves rbx, r12-r15 and rbp into
// save[0..47], the stack from its own stack pointer to top+8 into save+64,
// calls vfork, and in the parent copies the stack back. Both processes get
// their callee-saved registers from the buffer (heap memory the child does
// not overwrite), since the stack is not to be trusted at that point.
extern "C" __attribute__((returns_twice)) pid_t TavoVforkKeepingStack(pid_t (*vfork)(), char* save,
                                                             void* top);
asm(R"(
  .text
  .globl TavoVforkKeepingStack
  .hidden TavoVforkKeepingStack
  .type TavoVforkKeepingStack, @function
TavoVforkKeepingStack:
  movq %rbx, 0(%rsi)
  movq %r12, 8(%rsi)
  movq %r13, 16(%rsi)
  movq %r14, 24(%rsi)
  movq %r15, 32(%rsi)
  movq %rbp, 40(%rsi)
  movq %rsi, %rbx
  movq %rsp, %r12
  leaq 8(%rdx), %r13
  movq %rdi, %r14
  movq %r13, %rcx
  subq %r12, %rcx
  movq %r12, %rsi
  leaq 64(%rbx), %rdi
  cld
  rep movsb
  call *%r14
  testl %eax, %eax
  jz 1f
  movl %eax, %r15d
  movq %r13, %rcx
  subq %r12, %rcx
  leaq 64(%rbx), %rsi
  movq %r12, %rdi
  cld
  rep movsb
  movl %r15d, %eax
1:
  movq 8(%rbx), %r12
  movq 16(%rbx), %r13
  movq 24(%rbx), %r14
  movq 32(%rbx), %r15
  movq 40(%rbx), %rbp
  movq 0(%rbx), %rbx
  ret
  .size TavoVforkKeepingStack, .-TavoVforkKeepingStack
)");

pid_t real_vfork(void* top) {
  using Fn = pid_t (*)();
  auto fn = reinterpret_cast<Fn>(tavo::real::Resolve(tavo::real::kSlot_vfork));
  if (!fn) {
    errno = ENOSYS;  // no built-in vfork
    return -1;
  }
  // The helper's frame lies a little below this one; a generous margin
  // covers it. The buffer is plain malloc memory, like the C library's own.
  char* here = static_cast<char*>(__builtin_frame_address(0));
  size_t stretch = static_cast<size_t>(static_cast<char*>(top) - here) + 8;
  size_t size = std::max(kMinSaveBuffer, kSaveHeader + stretch + 4096);
  char* save = static_cast<char*>(PlainMalloc(size));
  if (!save) {
    errno = ENOMEM;
    return -1;
  }
  // The child runs on this thread's thread-locals: it must find the thread
  // id cache filled, or it would store its own id there for the parent, and
  // the process id cache empty, or it would take the parent's id for its
  // own. Nor may it look names up: its stubs must find their slots filled.
  tavo::real::CurrentThreadId();
  tavo::real::ForgetProcessId();
  tavo::real::ResolveAllRealFunctions();
  pid_t pid = TavoVforkKeepingStack(fn, save, top);
  if (pid == 0) return 0;  // child: the parent releases the buffer
  tavo::real::ForgetProcessId();  // the child's id may be in it
  int saved = errno;
  PlainFree(save);
  errno = saved;
  return pid;
}
