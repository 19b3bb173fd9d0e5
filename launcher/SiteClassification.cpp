// Which rewrite a site gets: an instruction next to the syscall may move
// into the stub only when it behaves the same at another address, so
// anything that branches, addresses memory through rip, or touches
// segment, control, debug, opmask or bound registers stays in place.
#include <capstone/capstone.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "common/EnvMap.h"
#include "launcher/SyscallSites.h"

namespace {

// A second handle with full detail (implicit registers included); the
// sweep's own stays without detail. Both are used under the patch lock.
csh g_fullDecoder = 0;
cs_insn* g_full = nullptr;

void EnsureFullDecoder() {
  if (g_full) return;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &g_fullDecoder) != CS_ERR_OK) {
    fprintf(stderr, "TAVO: could not start the instruction decoder\n");
    exit(1);
  }
  cs_option(g_fullDecoder, CS_OPT_DETAIL, CS_OPT_ON);
  g_full = cs_malloc(g_fullDecoder);
}

// Decodes exactly length bytes at address as one instruction, or ends the
// process.
const cs_insn& DecodeFully(uintptr_t address, size_t length) {
  EnsureFullDecoder();
  const auto* code = reinterpret_cast<const uint8_t*>(address);
  size_t size = length;
  uint64_t at = address;
  if (!cs_disasm_iter(g_fullDecoder, &code, &size, &at, g_full) || g_full->size != length) {
    fprintf(stderr, "TAVO: Couldn't decode instruction %p %zu\n", reinterpret_cast<void*>(address),
            length);
    exit(1);
  }
  return *g_full;
}

bool InRange(unsigned reg, x86_reg first, x86_reg last) { return reg >= first && reg <= last; }

// Registers whose value depends on where the code runs, or that belong to
// the system: the instruction pointers, segment, control, debug and
// opmask registers.
bool RegisterIsRelocatable(unsigned reg) {
  switch (reg) {
    case X86_REG_RIP:
    case X86_REG_EIP:
    case X86_REG_IP:
    case X86_REG_CS:
    case X86_REG_DS:
    case X86_REG_ES:
    case X86_REG_FS:
    case X86_REG_GS:
    case X86_REG_SS:
      return false;
    default:
      break;
  }
  return !InRange(reg, X86_REG_CR0, X86_REG_CR15) && !InRange(reg, X86_REG_DR0, X86_REG_DR15) &&
         !InRange(reg, X86_REG_K0, X86_REG_K7);
}

bool HasGroup(const cs_insn& insn, std::initializer_list<unsigned> groups) {
  const cs_detail& detail = *insn.detail;
  for (uint8_t i = 0; i < detail.groups_count; ++i) {
    for (unsigned group : groups) {
      if (detail.groups[i] == group) return true;
    }
  }
  return false;
}

// The instruction kinds that may move: nop, lea, push and pop, moves,
// conditional moves and exchanges, integer arithmetic, logic, shifts, and
// the SSE and AVX moves and arithmetic.
bool KindIsRelocatable(const cs_insn& insn) {
  if (HasGroup(insn, {X86_GRP_JUMP, X86_GRP_CALL, X86_GRP_RET, X86_GRP_INT, X86_GRP_IRET,
                      X86_GRP_PRIVILEGE, X86_GRP_BRANCH_RELATIVE}))
    return false;
  if (HasGroup(insn, {X86_GRP_CMOV, X86_GRP_SSE1, X86_GRP_SSE2, X86_GRP_SSE3, X86_GRP_SSE41,
                      X86_GRP_SSE42, X86_GRP_SSSE3, X86_GRP_AVX, X86_GRP_AVX2, X86_GRP_AVX512}))
    return true;
  switch (insn.id) {
    case X86_INS_NOP: case X86_INS_LEA: case X86_INS_PUSH: case X86_INS_POP:
    case X86_INS_MOV: case X86_INS_MOVABS: case X86_INS_MOVZX: case X86_INS_MOVSX:
    case X86_INS_MOVSXD: case X86_INS_XCHG:
    case X86_INS_ADD: case X86_INS_ADC: case X86_INS_SUB: case X86_INS_SBB:
    case X86_INS_INC: case X86_INS_DEC: case X86_INS_NEG: case X86_INS_CMP:
    case X86_INS_IMUL: case X86_INS_MUL:
    case X86_INS_AND: case X86_INS_OR: case X86_INS_XOR: case X86_INS_NOT: case X86_INS_TEST:
    case X86_INS_SHL: case X86_INS_SHR: case X86_INS_SAR: case X86_INS_SAL:
    case X86_INS_ROL: case X86_INS_ROR: case X86_INS_SHLD: case X86_INS_SHRD:
      return true;
    default:
      return false;
  }
}

bool IsRelocatable(const cs_insn& insn) {
  if (!KindIsRelocatable(insn)) return false;
  const cs_x86& x86 = insn.detail->x86;
  for (uint8_t i = 0; i < x86.op_count; ++i) {
    const cs_x86_op& op = x86.operands[i];
    switch (op.type) {
      case X86_OP_IMM:
        break;
      case X86_OP_REG:
        if (!RegisterIsRelocatable(op.reg)) return false;
        break;
      case X86_OP_MEM:
        if (!RegisterIsRelocatable(op.mem.base) || !RegisterIsRelocatable(op.mem.index))
          return false;
        break;
      default:
        return false;
    }
  }
  // The implicit ones too.
  cs_regs read, written;
  uint8_t readCount = 0, writtenCount = 0;
  if (cs_regs_access(g_fullDecoder, &insn, read, &readCount, written, &writtenCount) != CS_ERR_OK)
    return false;
  for (uint8_t i = 0; i < readCount; ++i) {
    if (!RegisterIsRelocatable(read[i])) return false;
  }
  for (uint8_t i = 0; i < writtenCount; ++i) {
    if (!RegisterIsRelocatable(written[i])) return false;
  }
  return true;
}

bool IsAccumulator(const cs_x86_op& op) {
  return op.type == X86_OP_REG && (op.reg == X86_REG_EAX || op.reg == X86_REG_RAX);
}

// The number an instruction puts into eax, or kUnknownNumber.
unsigned NumberSetBy(const cs_insn& insn) {
  const cs_x86& x86 = insn.detail->x86;
  if (insn.id == X86_INS_MOV && x86.op_count == 2 && IsAccumulator(x86.operands[0]) &&
      x86.operands[1].type == X86_OP_IMM)
    return static_cast<unsigned>(x86.operands[1].imm) & 0xFFF;
  if (insn.id == X86_INS_XOR && x86.op_count == 2 && x86.operands[0].type == X86_OP_REG &&
      x86.operands[1].type == X86_OP_REG && x86.operands[0].reg == X86_REG_EAX &&
      x86.operands[1].reg == X86_REG_EAX)
    return 0;
  return PatchLoc::kUnknownNumber;
}

}  // namespace

bool EnvironmentSaysOne(const char* name) {
  const char* value = GetEnv(name);
  return value && strcmp(value, "1") == 0;
}

bool SigillOnlyRequested() {
  static const bool requested = EnvironmentSaysOne("TAVO_SIGILL");
  return requested;
}

void ClassifySite(PatchLoc& site, uintptr_t bias, bool isGo) {
  ClassifySite(site, bias, isGo, SigillOnlyRequested());
}

void ClassifySite(PatchLoc& site, uintptr_t bias, bool isGo, bool sigillOnly) {
  site.type = kPatchTrap;
  const uintptr_t a = bias + site.offset;
  const unsigned prev1 = site.prev1(), prev2 = site.prev2(), post = site.post();
  bool prev1Moves = false, prev2Moves = false;
  unsigned number = site.number();
  // prev2 is looked at first: its number stands unless it knows none.
  if (prev2) {
    const cs_insn& insn = DecodeFully(a - prev1 - prev2, prev2);
    prev2Moves = IsRelocatable(insn);
    if (number == PatchLoc::kUnknownNumber) number = NumberSetBy(insn);
  }
  if (prev1) {
    const cs_insn& insn = DecodeFully(a - prev1, prev1);
    prev1Moves = IsRelocatable(insn);
    if (number == PatchLoc::kUnknownNumber) number = NumberSetBy(insn);
  }
  site.SetNumber(number);
  if (sigillOnly && !isGo) return;

  if (prev1 && prev1Moves) {
    site.type = kPatchPrev1;
    if (prev2 && prev1 < 5 && prev2Moves) site.type = kPatchPrev2;
  }
  // Moving post leaves prev1 and prev2 where they are, so only a long
  // neighbour that could move itself keeps the rewrite over it.
  const bool longNeighbourMoves = (prev1 >= 5 && prev1Moves) || (prev2 >= 5 && prev2Moves);
  if (!longNeighbourMoves && post >= 3) {
    if (IsRelocatable(DecodeFully(a + 2, post))) site.type = post >= 6 ? kPatchShortPost : kPatchPost;
  }
}
