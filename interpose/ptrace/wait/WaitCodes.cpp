#include "interpose/ptrace/wait/WaitCodes.h"

#include <sched.h>

namespace nsw {

uint32_t& EventCheckpointWord() {
  static thread_local uint32_t word = 0;
  return word;
}

uint32_t& WaiterCheckpointWord() {
  static thread_local uint32_t word = 0;
  return word;
}

void Checkpoint(volatile uint32_t& word, uint32_t stage) {
  if ((word & 1) || (word & (stage | 0xf)) == 0) return;
  // Held while an agent has marked this stage and not yet released it.
  while (!(word & 1) && (word & (stage | 6))) sched_yield();
  word = word & ~3u;
}

}  // namespace nsw
