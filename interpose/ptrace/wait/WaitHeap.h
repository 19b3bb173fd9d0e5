// The wait emulation's own memory. The program may call waitpid from its
// SIGCHLD handler (bash does), and that handler may have interrupted the
// program inside malloc: the C library's heap is then half-changed, and a
// wait that allocated from it would corrupt it. The emulation's records,
// maps and instance therefore come from this heap, which takes every
// signal out of the way while it changes its lists, so that it is never
// entered twice on one thread. Blocks are kept on free lists by size and
// never go back to the system; they are few and small.
#pragma once

#include <cstddef>
#include <map>
#include <new>
#include <set>
#include <utility>
#include <vector>

namespace nsw {

// Throws std::bad_alloc when the system gives no memory.
void* WaitHeapAllocate(size_t bytes);
void WaitHeapFree(void* block, size_t bytes);

// Held across fork, so that the child's copy of the lists is whole.
void WaitHeapBeforeFork();
void WaitHeapAfterFork();

// The calling thread keeps its signals blocked from now until it calls
// this again with false (the wait lock's holder does): the heap need not
// block them again for each block it hands out.
void WaitHeapCallerBlocksSignals(bool blocked);

template <class T>
struct WaitAllocator {
  using value_type = T;
  WaitAllocator() = default;
  template <class U>
  WaitAllocator(const WaitAllocator<U>&) {}  // NOLINT: allocators convert implicitly
  T* allocate(size_t n) { return static_cast<T*>(WaitHeapAllocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { WaitHeapFree(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const WaitAllocator<U>&) const {
    return true;
  }
};

template <class K, class V>
using WaitMap = std::map<K, V, std::less<K>, WaitAllocator<std::pair<const K, V>>>;
template <class K>
using WaitSet = std::set<K, std::less<K>, WaitAllocator<K>>;
template <class T>
using WaitVector = std::vector<T, WaitAllocator<T>>;

}  // namespace nsw
