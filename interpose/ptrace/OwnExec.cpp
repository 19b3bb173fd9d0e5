#include "interpose/ptrace/OwnExec.h"

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/syscall.h>


extern "C" {
// nr, then up to five arguments, in the C calling convention; the kernel's
// answer (a negated errno on failure).
long TavoOwnExecSyscall(long nr, long a1, long a2, long a3, long a4, long a5);
// The address the kernel reports as the caller's instruction pointer: the
// one after the syscall instruction.
extern const char TavoOwnExecSyscallAfter[];
}

asm(R"(
  .text
  .p2align 4
  .globl TavoOwnExecSyscall
  .hidden TavoOwnExecSyscall
  .globl TavoOwnExecSyscallAfter
  .hidden TavoOwnExecSyscallAfter
  .type TavoOwnExecSyscall, @function
TavoOwnExecSyscall:
  mov %rdi, %rax
  mov %rsi, %rdi
  mov %rdx, %rsi
  mov %rcx, %rdx
  mov %r8, %r10
  mov %r9, %r8
  syscall
TavoOwnExecSyscallAfter:
  ret
  .size TavoOwnExecSyscall, .-TavoOwnExecSyscall
)");

namespace {

int Answer(long result) {
  if (result < 0 && result > -4096) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return static_cast<int>(result);
}

constexpr uint16_t kLoad = BPF_LD | BPF_W | BPF_ABS;
constexpr uint16_t kJeq = BPF_JMP | BPF_JEQ | BPF_K;
constexpr uint16_t kRet = BPF_RET | BPF_K;

}  // namespace

int OwnExecve(const char* path, char* const* argv, char* const* envp) {
  return Answer(TavoOwnExecSyscall(SYS_execve, reinterpret_cast<long>(path),
                                   reinterpret_cast<long>(argv), reinterpret_cast<long>(envp), 0,
                                   0));
}

int OwnExecveat(int fd, const char* path, char* const* argv, char* const* envp, int flags) {
  return Answer(TavoOwnExecSyscall(SYS_execveat, fd, reinterpret_cast<long>(path),
                                   reinterpret_cast<long>(argv), reinterpret_cast<long>(envp),
                                   flags));
}

PTraceDispatcher::SnippetMap OwnExecSnippets() {
  const auto site = reinterpret_cast<uint64_t>(TavoOwnExecSyscallAfter);
  const auto low = static_cast<uint32_t>(site);
  const auto high = static_cast<uint32_t>(site >> 32);
  constexpr uint32_t kIpLow = offsetof(seccomp_data, instruction_pointer);
  // Both halves of the instruction pointer match: allow; else trace.
  const PTraceDispatcher::Snippet snippet = {
      {kLoad, 0, 0, kIpLow},     {kJeq, 0, 3, low},
      {kLoad, 0, 0, kIpLow + 4}, {kJeq, 0, 1, high},
      {kRet, 0, 0, SECCOMP_RET_ALLOW}, {kRet, 0, 0, SECCOMP_RET_TRACE},
  };
  return {{SYS_execve, {snippet}}, {SYS_execveat, {snippet}}};
}
