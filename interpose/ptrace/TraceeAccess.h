// What the tracer sees of a stopped tracee: the records of one system-call
// stop and of one process event, and their accessors for registers,
// memory, a scratch area below the stack pointer, descriptor paths and
// event messages. Memory goes through the dispatcher's stream on
// "/proc/<pid>/mem" and falls back to word-wise ptrace once that stream
// has failed. No accessor reports a ptrace failure beyond its answer.
// Only the dispatcher's tracer thread calls these, and only while the
// tracee is stopped; a record must not outlive the stop.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <cstddef>
#include <cstdint>
#include <string>

class PTraceDispatcher;

struct PTraceDataPid {
  int pid = 0;
};

class PTraceDataSysCall : public PTraceDataPid {
 public:
  PTraceDataSysCall(int pid, PTraceDispatcher* dispatcher, uint64_t sysCallNumber);
  virtual ~PTraceDataSysCall() = default;

  // The word at the index's offset of user_regs_struct; -1 when the
  // request fails or the index names no register.
  [[nodiscard]] uint64_t GetArg(int index) const;
  void SetArg(int index, uint64_t value) const;
  // Up to the first zero unit; empty for address 0.
  [[nodiscard]] std::string ReadString(uint64_t address) const;
  [[nodiscard]] std::u16string ReadString16(uint64_t address) const;
  [[nodiscard]] std::u32string ReadString32(uint64_t address) const;
  void ReadMemory(uint64_t address, void* buffer, size_t length) const;
  // False when any byte could not be written.
  bool WriteMemory(uint64_t address, const void* buffer, size_t length) const;
  [[nodiscard]] bool GetRegs(user_regs_struct* regs) const;
  [[nodiscard]] bool SetRegs(const user_regs_struct* regs) const;
  // A fresh area of at least size bytes below the stack pointer and its
  // red zone, 32-byte steps, never given back; 0 for size 0.
  [[nodiscard]] uint64_t AllocScratch(size_t size);
  [[nodiscard]] std::string FdPath(int fd) const { return ReadFdPath(pid, fd); }

  static std::string ReadFdPath(int pid, int fd);

  PTraceDispatcher* dispatcher;
  uint64_t sysCallNumber;
  uint64_t scratchCursor = 0;

 private:
  template <class Unit>
  std::basic_string<Unit> ReadUnits(uint64_t address) const;
};

class PTraceDataForkKill : public PTraceDataPid {
 public:
  PTraceDataForkKill(int pid, PTraceDispatcher* dispatcher, int kind, int status)
      : PTraceDataPid{pid}, dispatcher(dispatcher), kind(kind), status(status) {}

  // The stored status for an end event (kind 32 or more), else the
  // kernel's event message (12345678 when the request fails).
  [[nodiscard]] uint64_t GetEventMsg() const;

  PTraceDispatcher* dispatcher;
  int kind;    // 1..6 the ptrace events; 33 exited, 34 killed, 35 dumped
  int status;  // of an end event
};

// The offset in user_regs_struct that an argument index names; -1 for an
// index above 11 (compared unsigned).
[[nodiscard]] long ArgOffset(int index);
[[nodiscard]] uint64_t GetArgOf(int pid, int index);
[[nodiscard]] uint64_t GetEventMsgOf(int pid);
