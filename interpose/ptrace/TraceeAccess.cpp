#include "interpose/ptrace/TraceeAccess.h"

#include <errno.h>
#include <sys/ptrace.h>

#include <cstring>
#include <vector>

#include "interpose/ptrace/PTraceDispatcher.h"
#include "libc/RealFunctions.h"

namespace {

// The x86-64 ABI keeps these bytes below the stack pointer for the
// interrupted function: scratch space starts beneath them.
constexpr uint64_t kRedZone = 128;
constexpr uint64_t kScratchStep = 32;
constexpr uint64_t kEventMsgPreset = 12345678;

// One word of the tracee; false on failure (errno tells -1 apart from a
// word that holds -1).
bool PeekWord(int pid, uint64_t address, uint64_t* word) {
  errno = 0;
  long value = real_ptrace(PTRACE_PEEKDATA, pid, address, nullptr);
  if (value == -1 && errno != 0) return false;
  *word = static_cast<uint64_t>(value);
  return true;
}

}  // namespace

long ArgOffset(int index) {
  static constexpr long kOffsets[] = {80, 112, 104, 96, 56, 72, 64, 80, 120, 128, 152, 32};
  if (static_cast<unsigned>(index) >= sizeof kOffsets / sizeof kOffsets[0]) return -1;
  return kOffsets[index];
}

uint64_t GetArgOf(int pid, int index) {
  errno = 0;
  long value = real_ptrace(PTRACE_PEEKUSER, pid, ArgOffset(index), nullptr);
  if (value == -1 && errno != 0) return static_cast<uint64_t>(-1);
  return static_cast<uint64_t>(value);
}

uint64_t GetEventMsgOf(int pid) {
  unsigned long message = kEventMsgPreset;
  (void)real_ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &message);  // the preset tells failure
  return message;
}

PTraceDataSysCall::PTraceDataSysCall(int pid, PTraceDispatcher* dispatcher, uint64_t sysCallNumber)
    : PTraceDataPid{pid}, dispatcher(dispatcher), sysCallNumber(sysCallNumber) {}

uint64_t PTraceDataSysCall::GetArg(int index) const { return GetArgOf(pid, index); }

void PTraceDataSysCall::SetArg(int index, uint64_t value) const {
  (void)real_ptrace(PTRACE_POKEUSER, pid, ArgOffset(index), value);  // the kernel refuses a bad index
}

template <class Unit>
std::basic_string<Unit> PTraceDataSysCall::ReadUnits(uint64_t address) const {
  std::basic_string<Unit> text;
  if (address == 0) return text;
  TraceeMemStream& stream = dispatcher->GetMemStream(pid);
  if (stream.Seek(address)) {
    Unit unit;
    while (stream.ReadNext(&unit, sizeof unit) && unit != 0) text.push_back(unit);
    if (stream.Usable()) return text;
    text.clear();  // failed part-way: read it again word by word
  }
  constexpr size_t kPerWord = 8 / sizeof(Unit);
  uint64_t word;
  uint64_t aligned = address & ~uint64_t{7};
  size_t first = (address - aligned) / sizeof(Unit);
  for (uint64_t at = aligned;; at += 8, first = 0) {
    if (!PeekWord(pid, at, &word)) return text;
    Unit units[kPerWord];
    memcpy(units, &word, 8);
    for (size_t i = first; i < kPerWord; ++i) {
      if (units[i] == 0) return text;
      text.push_back(units[i]);
    }
  }
}

std::string PTraceDataSysCall::ReadString(uint64_t address) const { return ReadUnits<char>(address); }
std::u16string PTraceDataSysCall::ReadString16(uint64_t address) const {
  return ReadUnits<char16_t>(address);
}
std::u32string PTraceDataSysCall::ReadString32(uint64_t address) const {
  return ReadUnits<char32_t>(address);
}

void PTraceDataSysCall::ReadMemory(uint64_t address, void* buffer, size_t length) const {
  TraceeMemStream& stream = dispatcher->GetMemStream(pid);
  if (stream.Usable()) {
    (void)stream.Read(address, buffer, length);  // no answer to give: the contract is a copy
    return;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  uint64_t aligned = address & ~uint64_t{7};
  for (uint64_t at = aligned; at < address + length; at += 8) {
    uint64_t word = 0;
    if (!PeekWord(pid, at, &word)) return;
    unsigned char bytes[8];
    memcpy(bytes, &word, 8);
    for (uint64_t i = 0; i < 8; ++i) {
      uint64_t byteAddress = at + i;
      if (byteAddress >= address && byteAddress < address + length) out[byteAddress - address] = bytes[i];
    }
  }
}

bool PTraceDataSysCall::WriteMemory(uint64_t address, const void* buffer, size_t length) const {
  TraceeMemStream& stream = dispatcher->GetMemStream(pid);
  if (stream.Usable()) {
    return stream.Write(address, buffer, length);  // a failed write is not repeated by words
  }
  const auto* in = static_cast<const unsigned char*>(buffer);
  for (size_t done = 0; done < length; done += 8) {
    uint64_t word = 0;
    size_t take = length - done < 8 ? length - done : 8;
    // The bytes past the end keep the tracee's contents.
    if (take < 8 && !PeekWord(pid, address + done, &word)) return false;
    memcpy(&word, in + done, take);
    if (real_ptrace(PTRACE_POKEDATA, pid, address + done, word) != 0) return false;
  }
  return true;
}

bool PTraceDataSysCall::GetRegs(user_regs_struct* regs) const {
  return real_ptrace(PTRACE_GETREGS, pid, nullptr, regs) == 0;
}

bool PTraceDataSysCall::SetRegs(const user_regs_struct* regs) const {
  return real_ptrace(PTRACE_SETREGS, pid, nullptr, regs) == 0;
}

uint64_t PTraceDataSysCall::AllocScratch(size_t size) {
  uint64_t sp = GetArg(10);
  if (scratchCursor == 0) scratchCursor = sp - kRedZone;
  if (size == 0) return 0;
  scratchCursor -= (size + kScratchStep - 1) / kScratchStep * kScratchStep;
  return scratchCursor;
}

std::string PTraceDataSysCall::ReadFdPath(int pid, int fd) {
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  std::vector<char> buffer(1024, 0);
  ssize_t n;
  while ((n = real_readlink(link.c_str(), buffer.data(), buffer.size() - 1)) ==
         static_cast<ssize_t>(buffer.size() - 1)) {
    buffer.assign(buffer.size() * 2, 0);
  }
  if (n < 0) return {};
  std::string path(buffer.data(), static_cast<size_t>(n));
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

uint64_t PTraceDataForkKill::GetEventMsg() const {
  if (kind >= 32) return static_cast<uint64_t>(status);
  return GetEventMsgOf(pid);
}
