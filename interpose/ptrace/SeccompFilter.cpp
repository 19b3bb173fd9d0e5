#include "interpose/ptrace/SeccompFilter.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

constexpr uint16_t kRet = 0x06;   // BPF_RET | BPF_K
constexpr uint16_t kLoad = 0x20;  // BPF_LD | BPF_W | BPF_ABS
constexpr uint16_t kJeq = 0x15;   // BPF_JMP | BPF_JEQ | BPF_K
constexpr uint32_t kAllow = 0x7fff0000;
constexpr uint32_t kTrap = 0x30000;
constexpr uint32_t kTrace = 0x7ff00000;
// Two instructions in front: load the architecture, and jump to the allow
// return when it is not x86-64.
constexpr unsigned kArchCheck = 2;

sock_filter Insn(uint16_t code, uint8_t jt, uint8_t jf, uint32_t k) { return {code, jt, jf, k}; }
sock_filter LoadNr() { return Insn(kLoad, 0, 0, offsetof(seccomp_data, nr)); }

// Offset of target from the instruction after at, as an 8-bit jump takes it.
uint8_t JumpTo(size_t target, size_t at) { return static_cast<uint8_t>(target - (at + 1)); }

bool IsPlaceholder(const sock_filter& insn) {
  int k = static_cast<int>(insn.k);
  return BPF_CLASS(insn.code) == BPF_JMP && insn.jt == 0 && insn.jf == 0 && k >= kBpfToTrap &&
         k <= kBpfToAfterKey;
}

bool SameProgram(const std::vector<sock_filter>& a, const std::vector<sock_filter>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const sock_filter& x, const sock_filter& y) {
           return x.code == y.code && x.jt == y.jt && x.jf == y.jf && x.k == y.k;
         });
}

}  // namespace

SeccompProgram BuildSeccompProgram(const PTraceDispatcher::SnippetMap& snippets,
                                   const PTraceDispatcher::SysCallMap& sysCalls,
                                   bool includeReadWrite) {
  SeccompProgram out;
  size_t body = 0;
  bool registrations = true;
  for (const auto& [key, list] : snippets) {
    size_t total = 0;
    for (const auto& snippet : list) total += snippet.size();
    body += key >= 0 ? total + 2 : total + list.size();
    if (key < 0) registrations = false;
  }
  std::vector<int> traced;
  if (registrations) {
    for (const auto& [key, list] : sysCalls) {
      int number = key.first;
      if (snippets.count(number) || (!traced.empty() && traced.back() == number)) continue;
      if (static_cast<unsigned>(number) >= 2 || includeReadWrite) {
        traced.push_back(number);
        if (number == 1) out.tracesWrite = true;
      }
    }
    if (!traced.empty()) body += traced.size() + 1;
  }
  if (kArchCheck + body + 3 > kBpfMaxInstructions) {
    out.error = E2BIG;
    out.tracesWrite = false;
    return out;
  }
  const size_t allowAt = kArchCheck + body, trapAt = allowAt + 1, traceAt = allowAt + 2;
  auto& prog = out.instructions;
  prog.reserve(traceAt + 1);
  prog.push_back(Insn(kLoad, 0, 0, offsetof(seccomp_data, arch)));
  prog.push_back(Insn(kJeq, 0, JumpTo(allowAt, 1), AUDIT_ARCH_X86_64));

  auto emitSnippet = [&](const PTraceDispatcher::Snippet& snippet, size_t keyEnd) {
    size_t snippetEnd = prog.size() + snippet.size();
    for (sock_filter insn : snippet) {
      if (IsPlaceholder(insn)) {
        size_t target = 0;
        switch (static_cast<int>(insn.k)) {
          case kBpfToTrap: target = trapAt; break;
          case kBpfToAllow: target = allowAt; break;
          case kBpfToNextSnippet: target = snippetEnd; break;
          default: target = keyEnd; break;
        }
        insn.k = JumpTo(target, prog.size());
      }
      prog.push_back(insn);
    }
  };
  for (const auto& [key, list] : snippets) {
    size_t total = 0;
    for (const auto& snippet : list) total += snippet.size();
    if (key >= 0) {
      size_t keyEnd = prog.size() + 2 + total;
      prog.push_back(LoadNr());
      prog.push_back(Insn(kJeq, 0, JumpTo(keyEnd, prog.size()), static_cast<uint32_t>(key)));
      for (const auto& snippet : list) emitSnippet(snippet, keyEnd);
    } else {
      size_t keyEnd = prog.size() + total + list.size();
      for (const auto& snippet : list) {
        prog.push_back(LoadNr());
        emitSnippet(snippet, keyEnd);
      }
    }
  }
  if (!traced.empty()) {
    prog.push_back(LoadNr());
    for (int number : traced) {
      prog.push_back(Insn(kJeq, JumpTo(traceAt, prog.size()), 0, static_cast<uint32_t>(number)));
    }
  }
  while (prog.size() < allowAt) prog.push_back(Insn(kRet, 0, 0, kAllow));
  prog.push_back(Insn(kRet, 0, 0, kAllow));
  prog.push_back(Insn(kRet, 0, 0, kTrap));
  prog.push_back(Insn(kRet, 0, 0, kTrace));
  return out;
}

std::string RenderBpf(const std::vector<sock_filter>& program) {
  std::string text = "{ ";
  char one[64];
  for (const sock_filter& insn : program) {
    snprintf(one, sizeof one, "{%x, %u, %u, %u}", insn.code, insn.jt, insn.jf, insn.k);
    text += one;
    text += ' ';
  }
  return text + "}";
}

int PTraceDispatcher::InstallSeccompFilter(bool includeReadWrite) {
  SeccompProgram built = BuildSeccompProgram(snippets_, sysCalls_, includeReadWrite);
  if (built.error != 0) return built.error;
  // The same filter again (nothing registered for read or write) would
  // only cost its install and a second run at every call.
  if ((flags_ & kSeccompActive) && SameProgram(built.instructions, program_)) {
    return built.tracesWrite ? 25 : 0;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  program_ = std::move(built.instructions);
  programHeader_ = {static_cast<unsigned short>(program_.size()), program_.data()};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &programHeader_, 0, 0) != 0) return errno;
  flags_ |= kSeccompActive;
  return built.tracesWrite ? 25 : 0;
}
