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
constexpr uint16_t kJge = 0x35;   // BPF_JMP | BPF_JGE | BPF_K (unsigned)
constexpr uint32_t kAllow = 0x7fff0000;
constexpr uint32_t kTrap = 0x30000;
constexpr uint32_t kTrace = 0x7ff00000;
// Two instructions in front: load the architecture, and jump to the allow
// return when it is not x86-64.
constexpr unsigned kArchCheck = 2;
// The search over the numbers splits its range in halves until at most
// this many are left, which it then compares one after the other: a
// shorter chain costs one split per pair of numbers, a longer one more
// compares on each path.
constexpr size_t kChainLength = 3;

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

// A system-call number the search finds, and where it jumps on a match:
// the trace return, or the block of that number's snippets.
struct SearchEntry {
  uint32_t number;
  size_t target;
};

// Instructions of the search over n numbers whose chains hold at most
// chain compares.
size_t SearchLength(size_t n, size_t chain) {
  if (n <= chain) return n;
  return 1 + SearchLength(n / 2, chain) + SearchLength(n - n / 2, chain);
}

// A binary search over entries sorted by number, with the number loaded:
// each split sends the upper half's numbers on, and the short chains at
// the bottom jump to their entry's target or, when none matches, to the
// allow return. Every call then runs about log2(n) instructions here
// instead of n, and so does the kernel's check of each number at install.
void EmitSearch(std::vector<sock_filter>& prog, const SearchEntry* entries, size_t n, size_t allowAt,
                size_t chain) {
  if (n <= chain) {
    for (size_t i = 0; i < n; ++i) {
      size_t at = prog.size();
      uint8_t miss = i + 1 < n ? 0 : JumpTo(allowAt, at);
      prog.push_back(Insn(kJeq, JumpTo(entries[i].target, at), miss, entries[i].number));
    }
    return;
  }
  size_t lower = n / 2;
  size_t split = prog.size();
  prog.push_back(Insn(kJge, 0, 0, entries[lower].number));
  EmitSearch(prog, entries, lower, allowAt, chain);
  prog[split].jt = JumpTo(prog.size(), split);
  EmitSearch(prog, entries + lower, n - lower, allowAt, chain);
}

}  // namespace

// Layout: the architecture check; the snippets of negative keys, each
// after a load of the number, for every call; a load of the number and the
// search over the traced numbers and the snippet keys; each snippet key's
// block followed by an allow return (the last block's is the fixed one);
// then the allow, trap and trace returns. Leaving a key's block (its end,
// or the "after the key" placeholder) allows the call, as no other key or
// traced number can match it.
SeccompProgram BuildSeccompProgram(const PTraceDispatcher::SnippetMap& snippets,
                                   const PTraceDispatcher::SysCallMap& sysCalls,
                                   bool includeReadWrite) {
  std::vector<int> numbers;
  numbers.reserve(sysCalls.size());
  for (const auto& entry : sysCalls) numbers.push_back(entry.first.first);
  return BuildSeccompProgramForNumbers(snippets, numbers, includeReadWrite);
}

SeccompProgram BuildSeccompProgramForNumbers(const PTraceDispatcher::SnippetMap& snippets,
                                             const std::vector<int>& numbers,
                                             bool includeReadWrite) {
  SeccompProgram out;
  bool registrations = true;
  size_t negativeLength = 0, keys = 0, keyBlocks = 0;
  for (const auto& [key, list] : snippets) {
    size_t total = 0;
    for (const auto& snippet : list) total += snippet.size();
    if (key < 0) {
      negativeLength += total + list.size();
      registrations = false;
    } else {
      ++keys;
      keyBlocks += total + 1;
    }
  }
  std::vector<uint32_t> traced;
  if (registrations) {
    for (int number : numbers) {
      if (snippets.count(number)) continue;
      if (static_cast<unsigned>(number) >= 2 || includeReadWrite) {
        traced.push_back(static_cast<uint32_t>(number));
        if (number == 1) out.tracesWrite = true;
      }
    }
    // Sorted unsigned, as the search compares, and each number once
    // however many pids registered it.
    std::sort(traced.begin(), traced.end());
    traced.erase(std::unique(traced.begin(), traced.end()), traced.end());
  }
  const size_t entries = keys + traced.size();
  // Without entries there is neither the load nor the search. Each block
  // ends in an allow return, the last block in the fixed one.
  auto blocksAtFor = [&](size_t chain) {
    return kArchCheck + negativeLength + (entries > 0 ? 1 : 0) + SearchLength(entries, chain);
  };
  // The program ends in the allow, trap and trace returns.
  auto lengthFor = [&](size_t chain) { return blocksAtFor(chain) + keyBlocks - (keys > 0 ? 1 : 0) + 3; };
  // The splits cost about one instruction per two numbers: a table too
  // large for the search within the program's limit is laid out as one
  // chain instead, so that as many numbers as ever fitted still do.
  size_t chain = kChainLength;
  if (lengthFor(chain) > kBpfMaxInstructions) chain = std::max<size_t>(entries, 1);
  const size_t blocksAt = blocksAtFor(chain);
  const size_t allowAt = blocksAt + keyBlocks - (keys > 0 ? 1 : 0);
  const size_t trapAt = allowAt + 1, traceAt = allowAt + 2;
  if (traceAt + 1 > kBpfMaxInstructions) {
    out.error = E2BIG;
    out.tracesWrite = false;
    return out;
  }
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
    if (key >= 0) break;
    size_t total = 0;
    for (const auto& snippet : list) total += snippet.size();
    size_t keyEnd = prog.size() + total + list.size();
    for (const auto& snippet : list) {
      prog.push_back(LoadNr());
      emitSnippet(snippet, keyEnd);
    }
  }
  if (entries > 0) {
    // The snippet keys' blocks come after the search; each entry learns
    // its target before the search is laid out.
    std::vector<SearchEntry> search;
    search.reserve(entries);
    size_t blockAt = blocksAt;
    for (const auto& [key, list] : snippets) {
      if (key < 0) continue;
      search.push_back({static_cast<uint32_t>(key), blockAt});
      for (const auto& snippet : list) blockAt += snippet.size();
      ++blockAt;
    }
    for (uint32_t number : traced) search.push_back({number, traceAt});
    std::sort(search.begin(), search.end(),
              [](const SearchEntry& a, const SearchEntry& b) { return a.number < b.number; });

    prog.push_back(LoadNr());
    EmitSearch(prog, search.data(), search.size(), allowAt, chain);
    for (const auto& [key, list] : snippets) {
      if (key < 0) continue;
      size_t total = 0;
      for (const auto& snippet : list) total += snippet.size();
      size_t keyEnd = prog.size() + total;
      for (const auto& snippet : list) emitSnippet(snippet, keyEnd);
      if (prog.size() < allowAt) prog.push_back(Insn(kRet, 0, 0, kAllow));
    }
  }
  prog.push_back(Insn(kRet, 0, 0, kAllow));
  prog.push_back(Insn(kRet, 0, 0, kTrap));
  prog.push_back(Insn(kRet, 0, 0, kTrace));
  return out;
}

int LoadSeccompProgram(const std::vector<sock_filter>& program) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // The kernel copies the program: the header need not outlive the call.
  sock_fprog header{static_cast<unsigned short>(program.size()),
                    const_cast<sock_filter*>(program.data())};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &header, 0, 0) != 0) return errno;
  return 0;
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
  program_ = std::move(built.instructions);
  if (int error = LoadSeccompProgram(program_); error != 0) return error;
  flags_ |= kSeccompActive;
  return built.tracesWrite ? 25 : 0;
}
