#include "interpose/ptrace/wait/WaitHeap.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>

namespace nsw {
namespace {

// Blocks are powers of two from 16 bytes; the small ones are cut from
// slabs, the large ones are maps of their own.
constexpr size_t kSmallestShift = 4;
constexpr size_t kLargestSlabbedShift = 16;
constexpr size_t kClasses = 40;
constexpr size_t kSlabBytes = size_t{1} << 20;

struct FreeBlock {
  FreeBlock* next;
};

struct Heap {
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  FreeBlock* freeLists[kClasses] = {};
  char* slabNext = nullptr;
  char* slabEnd = nullptr;
  sigset_t forkSavedMask{};
};

Heap gHeap;
thread_local bool t_callerBlocksSignals = false;

size_t ClassOf(size_t bytes) {
  size_t shift = kSmallestShift;
  while ((size_t{1} << shift) < bytes) ++shift;
  return shift;
}

void BlockEverySignal(sigset_t* saved) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, saved);
}

void TakeLock() {
  while (gHeap.busy.test_and_set(std::memory_order_acquire)) sched_yield();
}

void ReleaseLock() { gHeap.busy.clear(std::memory_order_release); }

class HeapHold {
 public:
  HeapHold() : masks_(!t_callerBlocksSignals) {
    if (masks_) BlockEverySignal(&saved_);
    TakeLock();
  }
  ~HeapHold() {
    ReleaseLock();
    if (masks_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  HeapHold(const HeapHold&) = delete;
  HeapHold& operator=(const HeapHold&) = delete;

 private:
  const bool masks_;
  sigset_t saved_;
};

void* MapBytes(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Under the hold.
void* CutFromSlab(size_t bytes) {
  if (static_cast<size_t>(gHeap.slabEnd - gHeap.slabNext) < bytes) {
    // The rest of the old slab is left unused: at most one block's worth.
    auto* slab = static_cast<char*>(MapBytes(kSlabBytes));
    if (!slab) return nullptr;
    gHeap.slabNext = slab;
    gHeap.slabEnd = slab + kSlabBytes;
  }
  void* block = gHeap.slabNext;
  gHeap.slabNext += bytes;
  return block;
}

}  // namespace

void* WaitHeapAllocate(size_t bytes) {
  const size_t shift = ClassOf(bytes == 0 ? 1 : bytes);
  if (shift >= kClasses) throw std::bad_alloc();
  const size_t size = size_t{1} << shift;
  void* block = nullptr;
  {
    HeapHold hold;
    if (FreeBlock* head = gHeap.freeLists[shift]) {
      gHeap.freeLists[shift] = head->next;
      block = head;
    } else if (shift <= kLargestSlabbedShift) {
      block = CutFromSlab(size);
    }
  }
  if (!block && shift > kLargestSlabbedShift) block = MapBytes(size);
  if (!block) throw std::bad_alloc();
  return block;
}

void WaitHeapFree(void* block, size_t bytes) {
  if (!block) return;
  const size_t shift = ClassOf(bytes == 0 ? 1 : bytes);
  HeapHold hold;
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = gHeap.freeLists[shift];
  gHeap.freeLists[shift] = freed;
}

void WaitHeapBeforeFork() {
  // Saved aside first: another thread forking at once must not write its
  // mask over this one's while it waits for the lock.
  sigset_t saved;
  BlockEverySignal(&saved);
  TakeLock();
  gHeap.forkSavedMask = saved;
}

void WaitHeapAfterFork() {
  ReleaseLock();
  pthread_sigmask(SIG_SETMASK, &gHeap.forkSavedMask, nullptr);
}

void WaitHeapCallerBlocksSignals(bool blocked) { t_callerBlocksSignals = blocked; }

}  // namespace nsw
