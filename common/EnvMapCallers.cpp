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

struct Object {
  std::string soname;  // DT_SONAME, else the file name of the path
  std::vector<std::string> needed;
  std::vector<Range> ranges;  // loaded segments
};

// Some loaders relocate the dynamic section in place and some do not:
// an address below the load base is still unrelocated.
uintptr_t DynAddress(uintptr_t value, uintptr_t base) { return value < base ? value + base : value; }

int CollectObject(dl_phdr_info* info, size_t, void* data) {
  auto* objects = static_cast<std::vector<Object>*>(data);
  Object object;
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
      object.ranges.push_back({begin, begin + ph.p_memsz});
    } else if (ph.p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    }
  }
  if (dynamic) {
    const char* strtab = nullptr;
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_STRTAB) strtab = reinterpret_cast<const char*>(DynAddress(d->d_un.d_ptr, info->dlpi_addr));
    }
    for (const ElfW(Dyn)* d = dynamic; strtab && d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_NEEDED) object.needed.emplace_back(strtab + d->d_un.d_val);
      if (d->d_tag == DT_SONAME) object.soname = strtab + d->d_un.d_val;
    }
  }
  if (object.soname.empty() && info->dlpi_name) {
    std::string_view path(info->dlpi_name);
    size_t slash = path.rfind('/');
    object.soname = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  objects->push_back(std::move(object));
  return 0;
}

bool ActsForProgram(const std::string& soname) {
  return soname.starts_with("libc.so") || soname.starts_with("ld-linux") || soname.starts_with("ld64.so");
}

bool Contains(const Object& object, uintptr_t address) {
  for (const Range& r : object.ranges) {
    if (address >= r.begin && address < r.end) return true;
  }
  return false;
}

// The ranges of the library's objects; filled once, read without a lock.
std::vector<Range>* g_library_ranges = nullptr;
tavo::OnceFlag g_library_once;

void ComputeLibraryRanges() {
  std::vector<Object> objects;
  dl_iterate_phdr(CollectObject, &objects);
  auto* ranges = new std::vector<Range>;
  std::vector<bool> taken(objects.size(), false);
  std::vector<size_t> queue;
  uintptr_t anchor = reinterpret_cast<uintptr_t>(&IsLibraryCaller);
  for (size_t i = 0; i < objects.size(); ++i) {
    if (Contains(objects[i], anchor)) {
      taken[i] = true;
      queue.push_back(i);
    }
  }
  for (size_t q = 0; q < queue.size(); ++q) {
    const Object& object = objects[queue[q]];
    ranges->insert(ranges->end(), object.ranges.begin(), object.ranges.end());
    for (const std::string& name : object.needed) {
      for (size_t i = 0; i < objects.size(); ++i) {
        if (!taken[i] && objects[i].soname == name && !ActsForProgram(name)) {
          taken[i] = true;
          queue.push_back(i);
        }
      }
    }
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
