#include "common/EnvMapCallers.h"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tools/singletons/CallOnce.h"

namespace {

struct Range {
  uintptr_t begin, end;
};

// Some loaders relocate the dynamic section in place and some do not:
// an address below the load base is still unrelocated.
uintptr_t DynAddress(uintptr_t value, uintptr_t base) { return value < base ? value + base : value; }

bool ActsForProgram(std::string_view soname) {
  return soname.starts_with("libc.so") || soname.starts_with("ld-linux") || soname.starts_with("ld64.so");
}

// The closure of the library's objects, found a generation at a time over
// the loaded objects: the object holding this code, then the objects its
// generation needs, and so on. Names are read in place while the loader
// lists the objects (which keeps them loaded) and only the names still
// wanted are copied, so a process that asks once pays one walk and almost
// no allocation: the library itself needs only the C library.
struct Closure {
  uintptr_t anchor;
  std::vector<std::string> wanted;  // sonames the next generation must have
  std::vector<std::string> found;   // the needs of the objects taken this walk
  std::vector<uintptr_t> taken;     // load bases of the objects taken
  std::vector<Range>* ranges;
};

// The object's DT_SONAME, else the file name of its path, and its
// DT_NEEDED names through `need`.
template <typename Need>
std::string_view Describe(const dl_phdr_info* info, const ElfW(Dyn)* dynamic, Need need) {
  std::string_view soname;
  const char* strtab = nullptr;
  for (const ElfW(Dyn)* d = dynamic; d && d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_STRTAB) strtab = reinterpret_cast<const char*>(DynAddress(d->d_un.d_ptr, info->dlpi_addr));
  }
  for (const ElfW(Dyn)* d = dynamic; strtab && d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_NEEDED) need(std::string_view(strtab + d->d_un.d_val));
    if (d->d_tag == DT_SONAME) soname = strtab + d->d_un.d_val;
  }
  if (soname.empty() && info->dlpi_name) {
    std::string_view path(info->dlpi_name);
    size_t slash = path.rfind('/');
    soname = slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
  return soname;
}

int VisitObject(dl_phdr_info* info, size_t, void* data) {
  auto* closure = static_cast<Closure*>(data);
  for (uintptr_t base : closure->taken) {
    if (base == info->dlpi_addr) return 0;
  }
  const ElfW(Dyn)* dynamic = nullptr;
  bool holdsAnchor = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
      if (closure->anchor >= begin && closure->anchor < begin + ph.p_memsz) holdsAnchor = true;
    } else if (ph.p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    }
  }
  std::string_view soname = Describe(info, dynamic, [](std::string_view) {});
  bool wanted = false;
  if (!holdsAnchor && !ActsForProgram(soname)) {
    for (const std::string& name : closure->wanted) wanted = wanted || name == soname;
  }
  if (!holdsAnchor && !wanted) return 0;
  closure->taken.push_back(info->dlpi_addr);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
      closure->ranges->push_back({begin, begin + ph.p_memsz});
    }
  }
  (void)Describe(info, dynamic, [&](std::string_view n) {
    if (!ActsForProgram(n)) closure->found.emplace_back(n);
  });
  return 0;
}

// The ranges of the library's objects; filled once, read without a lock.
std::vector<Range>* g_library_ranges = nullptr;
tavo::OnceFlag g_library_once;

void ComputeLibraryRanges() {
  auto* ranges = new std::vector<Range>;
  Closure closure{reinterpret_cast<uintptr_t>(&IsLibraryCaller), {}, {}, {}, ranges};
  // The first walk takes the anchor's object; each later one the objects
  // the last one's needs name, until a walk takes nothing new.
  for (size_t before = 0;; before = closure.taken.size()) {
    dl_iterate_phdr(VisitObject, &closure);
    if (closure.taken.size() == before || closure.found.empty()) break;
    closure.wanted.swap(closure.found);
    closure.found.clear();
  }
  g_library_ranges = ranges;
}

}  // namespace

bool IsLibraryCaller(const void* address) {
  tavo::CallOnce(g_library_once, ComputeLibraryRanges);
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  for (const Range& r : *g_library_ranges) {
    if (a >= r.begin && a < r.end) return true;
  }
  return false;
}
