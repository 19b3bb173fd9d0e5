#include "launcher/ImageRegistry.h"

#include <map>

#include "launcher/ImageLoader.h"

namespace {

struct Range {
  uintptr_t end;
  LoadedImage* image;
};

struct Registry {
  std::mutex mutex;
  std::map<uintptr_t, Range> ranges;  // by start; never overlapping
  std::vector<LoadedImage*> images;
};

Registry& TheRegistry() {
  static auto* registry = new Registry;  // used until the process ends
  return *registry;
}

// The lowest range whose end lies above start, when it overlaps [start, end).
std::map<uintptr_t, Range>::iterator FindOverlap(Registry& r, uintptr_t start, uintptr_t end) {
  auto it = r.ranges.upper_bound(start);
  if (it != r.ranges.begin()) {
    auto before = std::prev(it);
    if (before->second.end > start) return before;
  }
  if (it != r.ranges.end() && it->first < end) return it;
  return r.ranges.end();
}

r_debug g_rendezvous = {1, nullptr, 0, r_debug::RT_CONSISTENT, 0};
link_map* g_lastNode = nullptr;

}  // namespace

extern "C" [[gnu::noinline, gnu::used]] void DebuggerBreakpoint() { asm volatile(""); }

std::unique_lock<std::mutex> LockImageRegistry() {
  return std::unique_lock<std::mutex>(TheRegistry().mutex);
}

void RegisterImageRangesLocked(LoadedImage* image) {
  Registry& r = TheRegistry();
  for (const Elf64_Phdr& ph : image->programHeaders) {
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = image->bias + ph.p_vaddr;
    uintptr_t end = start + ph.p_memsz;
    auto overlap = FindOverlap(r, start, end);
    if (overlap != r.ranges.end())
      overlap->second.image = image;
    else
      r.ranges[start] = Range{end, image};
  }
  r.images.push_back(image);
}

LoadedImage* FindImageByAddress(uintptr_t start, uintptr_t end) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = FindOverlap(r, start, end);
  return it == r.ranges.end() ? nullptr : it->second.image;
}

void ForgetImageRange(uintptr_t start, uintptr_t end) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = FindOverlap(r, start, end);
  if (it != r.ranges.end()) r.ranges.erase(it);
}

std::vector<LoadedImage*> AllImages() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.images;
}

void RegisterImageWithDebugger(const LoadedImage& image) {
  g_rendezvous.r_brk = reinterpret_cast<ElfW(Addr)>(&DebuggerBreakpoint);
  g_rendezvous.r_state = r_debug::RT_ADD;
  DebuggerBreakpoint();
  auto* node = new link_map{};  // part of the record for the process's life
  node->l_addr = image.bias;
  node->l_name = const_cast<char*>(image.path.c_str());
  node->l_ld = reinterpret_cast<ElfW(Dyn)*>(image.dynamic);
  node->l_prev = g_lastNode;
  if (g_lastNode)
    g_lastNode->l_next = node;
  else
    g_rendezvous.r_map = node;
  g_lastNode = node;
  g_rendezvous.r_state = r_debug::RT_CONSISTENT;
  DebuggerBreakpoint();
}

const r_debug& DebuggerRendezvous() { return g_rendezvous; }
