#include "read/RingBlocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "libc/RealFunctions.h"
#include "tools/singletons/PerProcess.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TAVO_POISON(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define TAVO_UNPOISON(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define TAVO_POISON(block, size) ((void)(block), (void)(size))
#define TAVO_UNPOISON(block, size) ((void)(block), (void)(size))
#endif

namespace ring_blocks {

namespace {

uint64_t PageRounded(uint64_t size) {
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

// The paged blocks given back and kept; a kept block is poisoned for the
// sanitizer until it is taken again.
class Store {
 public:
  char* Take(uint64_t pages) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (it->first != pages) continue;
        char* block = it->second;
        kept_.erase(std::next(it).base());  // the most recently kept: the likeliest to be in the CPU's cache
        keptBytes_ -= pages;
        TAVO_UNPOISON(block, pages);
        return block;
      }
    }
    // Mapped outside the lock: a fresh block is the slow case. Its pages
    // are all made at once: the ring writes the whole block (one cut to the
    // expected length holds no more), and a fault per page on the receiving
    // thread cost about a tenth of a folder pin's CPU.
    void* block =
        real_mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(block);
  }

  // The oldest kept blocks leave the process once the newest exceed the
  // bound: a block size no ring asks for any more ages out. Unmapped under
  // the lock, so that giving back never allocates. held: the bytes still
  // handed out.
  void Give(char* block, uint64_t pages, uint64_t held) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    bool keep = pages <= kKeptBytes;
    if (keep) {
      try {
        kept_.emplace_back(pages, block);
      } catch (const std::bad_alloc&) {
        keep = false;  // no room in the list: the block leaves at once
      }
    }
    if (!keep) {
      Unmap(block, pages);
      return;
    }
    TAVO_POISON(block, pages);
    keptBytes_ += pages;
    uint64_t peak = peakHeld_.load();
    TrimTo(openStreams_ > 0 && peak > held ? std::max(kKeptBytes, peak - held) : kKeptBytes);
  }

  // The most the rings have held at once since the first of the open
  // streams opened.
  void NoteHeld(uint64_t held) noexcept {
    uint64_t peak = peakHeld_.load();
    while (held > peak && !peakHeld_.compare_exchange_weak(peak, held)) {
    }
  }

  void StreamOpened(uint64_t held) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (openStreams_++ == 0) peakHeld_ = held;
  }

  void StreamClosed() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (openStreams_ == 0) return;  // one a forked child took over from its parent
    if (--openStreams_ == 0) TrimTo(kKeptBytes);
  }

  uint64_t KeptBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keptBytes_;
  }

 private:
  void TrimTo(uint64_t bound) noexcept {
    while (keptBytes_ > bound) {
      auto [size, old] = kept_.front();
      kept_.erase(kept_.begin());
      keptBytes_ -= size;
      TAVO_UNPOISON(old, size);
      Unmap(old, size);
    }
  }

  static void Unmap(char* block, uint64_t pages) {
    (void)real_munmap(block, pages);  // fails only for a range that is not a mapping
  }

  std::mutex mutex_;
  std::vector<std::pair<uint64_t, char*>> kept_;  // oldest first; guarded by mutex_
  uint64_t keptBytes_ = 0;                       // guarded by mutex_
  uint64_t openStreams_ = 0;                     // guarded by mutex_
  std::atomic<uint64_t> peakHeld_{0};
};

// Also right in a forked child, which holds copies of its parent's blocks.
std::atomic<uint64_t> heldBytes{0};

uint64_t HeldSize(uint64_t size) { return size < kPagedBytes ? size : PageRounded(size); }

Store& TheStore() {
  static tavo::PerProcess<Store> store;
  return store.Get();
}

}  // namespace

char* Take(uint64_t size) {
  if (size < kPagedBytes) {
    char* block = new char[size];
    heldBytes += size;
    return block;
  }
  Store& store = TheStore();
  char* block = store.Take(PageRounded(size));
  store.NoteHeld(heldBytes += PageRounded(size));
  return block;
}

void Give(char* block, uint64_t size) noexcept {
  if (!block) return;
  const uint64_t held = heldBytes -= HeldSize(size);
  if (size < kPagedBytes) {
    delete[] block;
    return;
  }
  try {
    TheStore().Give(block, PageRounded(size), held);
  } catch (const std::bad_alloc&) {
    (void)real_munmap(block, PageRounded(size));  // a forked child could not make its store: nothing is kept
  }
}

OpenStream::OpenStream() noexcept {
  try {
    TheStore().StreamOpened(heldBytes.load());
  } catch (const std::bad_alloc&) {
    // a forked child could not make its store: it keeps nothing either way
  }
}

OpenStream::~OpenStream() {
  try {
    TheStore().StreamClosed();
  } catch (const std::bad_alloc&) {
  }
}

Usage CurrentUsage() { return Usage{heldBytes.load(), TheStore().KeptBytes()}; }

}  // namespace ring_blocks
