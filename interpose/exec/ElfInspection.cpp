#include "interpose/exec/ElfInspection.h"

#include <dlfcn.h>
#include <err.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <string.h>

#include "common/Folders.h"
#include "libc/RealFunctions.h"

ElfException::ElfException(const ElfException& other) : FindLibException(other) {
  if (other.stream_.good()) stream_ << other.stream_.str();
}

ElfException::ElfException(const std::string& text) { stream_ << text; }

const char* ElfException::what() const noexcept {
  cached_ = stream_.str();
  return cached_.c_str();
}

namespace {

// libelf's functions, looked up once in libelf.so.1. preload is loaded into
// every process, and few of them ever ask about a program's file: linking
// the library would map it (and its zlib) at every start.
struct LibElf {
  decltype(&::elf_version) version;
  decltype(&::elf_begin) begin;
  decltype(&::elf_kind) kind;
  decltype(&::gelf_getclass) getclass;
  decltype(&::elf_getshdrnum) getshdrnum;
  decltype(&::elf_getshdrstrndx) getshdrstrndx;
  decltype(&::elf_getscn) getscn;
  decltype(&::elf_nextscn) nextscn;
  decltype(&::elf_ndxscn) ndxscn;
  decltype(&::gelf_getshdr) getshdr;
  decltype(&::elf_getdata) getdata;
  decltype(&::gelf_getdyn) getdyn;
  decltype(&::elf_strptr) strptr;
  decltype(&::elf_errno) errnum;
  decltype(&::elf_errmsg) errmsg;
  decltype(&::elf_end) end;
};

template <typename F>
bool Bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

const LibElf* LoadLibElf() {
  static const LibElf* loaded = [] () -> const LibElf* {
    // The launcher carries no ELF inspection; its callers answer without it.
    if (InStaticLauncher) return nullptr;
    void* library = dlopen("libelf.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static LibElf api;
    bool ok = Bind(library, "elf_version", api.version) && Bind(library, "elf_begin", api.begin) &&
              Bind(library, "elf_kind", api.kind) && Bind(library, "gelf_getclass", api.getclass) &&
              Bind(library, "elf_getshdrnum", api.getshdrnum) &&
              Bind(library, "elf_getshdrstrndx", api.getshdrstrndx) &&
              Bind(library, "elf_getscn", api.getscn) && Bind(library, "elf_nextscn", api.nextscn) &&
              Bind(library, "elf_ndxscn", api.ndxscn) && Bind(library, "gelf_getshdr", api.getshdr) &&
              Bind(library, "elf_getdata", api.getdata) && Bind(library, "gelf_getdyn", api.getdyn) &&
              Bind(library, "elf_strptr", api.strptr) && Bind(library, "elf_errno", api.errnum) &&
              Bind(library, "elf_errmsg", api.errmsg) && Bind(library, "elf_end", api.end);
    return ok ? &api : nullptr;
  }();
  return loaded;
}

std::string ErrorText(const LibElf& elf, int error) {
  const char* text = elf.errmsg(error);
  return text ? text : "";
}

// One open program file: the descriptor and the libelf handle, both
// released on every way out.
class OpenElf {
 public:
  explicit OpenElf(const char* path) {
    elf_ = LoadLibElf();
    if (!elf_) throw ElfException("ELF library initialization failed: libelf.so.1 not loaded");
    if (elf_->version(EV_CURRENT) == EV_NONE)
      throw ElfException("ELF library initialization failed: " + ErrorText(*elf_, -1));
    fd_ = real_open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw ElfException(std::string("open ") + path + " failed");
    handle_ = elf_->begin(fd_, ELF_C_READ, nullptr);
    if (!handle_) {
      std::string text = "elf_begin() failed: " + ErrorText(*elf_, -1);
      real_close(fd_);
      throw ElfException(text);
    }
    const char* problem = nullptr;
    switch (elf_->kind(handle_)) {
      case ELF_K_ELF: break;
      case ELF_K_NONE: problem = "Not an ELF file."; break;
      case ELF_K_AR: problem = "Not implemented for Archive files"; break;
      default: problem = "Internal: libelf returned unknown elf kind."; break;
    }
    if (problem) {
      Release();
      throw ElfException(problem);
    }
  }
  ~OpenElf() { Release(); }
  OpenElf(const OpenElf&) = delete;
  OpenElf& operator=(const OpenElf&) = delete;

  const LibElf& api() const { return *elf_; }
  Elf* handle() const { return handle_; }
  [[noreturn]] void Fail(const char* prefix) const {
    throw ElfException(prefix + ErrorText(*elf_, -1));
  }

 private:
  void Release() {
    if (handle_) elf_->end(handle_);
    handle_ = nullptr;
    if (fd_ >= 0) real_close(fd_);
    fd_ = -1;
  }

  const LibElf* elf_ = nullptr;
  int fd_ = -1;
  Elf* handle_ = nullptr;
};

// The DT_NEEDED walk of one SHT_DYNAMIC section.
std::string NeededIn(const OpenElf& file, Elf_Scn* section, const GElf_Shdr& header,
                     const char* name, const char* stem) {
  const LibElf& elf = file.api();
  Elf_Data* data = elf.getdata(section, nullptr);
  if (!data) {
    int error = elf.errnum();
    if (error != 0) throw ElfException("elf_getdata failed: " + ErrorText(elf, error));
    return {};
  }
  if (header.sh_entsize == 0) {
    warnx("WXsection %s has entry size 0", name);
    return {};
  }
  uint64_t count = header.sh_size / header.sh_entsize;
  if (count >= 0x80000000u) {
    warnx("WXsection %s has invalid section count", name);
    return {};
  }
  for (int i = 0; i < static_cast<int>(count); ++i) {
    GElf_Dyn entry;
    if (!elf.getdyn(data, i, &entry) || entry.d_tag != DT_NEEDED) continue;
    const char* needed = elf.strptr(file.handle(), header.sh_link, entry.d_un.d_val);
    if (!needed) needed = "";
    if (elf_inspection_detail::NeededNameMatches(needed, stem)) return needed;
  }
  return {};
}

}  // namespace

int ElfClassOf(const char* path) {
  OpenElf file(path);
  return file.api().getclass(file.handle());
}

std::pair<bool, bool> ElfClassIsSixtyFourBit(const char* path) {
  try {
    return {ElfClassOf(path) == ELFCLASS64, false};
  } catch (const std::exception&) {
    return {true, true};
  }
}

std::string FindNeededLibrary(const char* path, const char* stem) {
  OpenElf file(path);
  const LibElf& elf = file.api();
  int elfClass = elf.getclass(file.handle());
  if (elfClass == ELFCLASSNONE) file.Fail("gelf_getclass failed: ");
  if (elfClass != ELFCLASS64) throw ElfClassException("gelf_getclass not 64", elfClass);
  size_t sections = 0;
  if (elf.getshdrnum(file.handle(), &sections) != 0) file.Fail("elf_getshnum failed: ");
  if (sections == 0) return {};
  size_t names = 0;
  if (elf.getshdrstrndx(file.handle(), &names) != 0) file.Fail("elf_getshstrndx failed: ");
  Elf_Scn* section = elf.getscn(file.handle(), 0);
  if (!section) file.Fail("elf_getscn failed: ");
  while ((section = elf.nextscn(file.handle(), section)) != nullptr) {
    GElf_Shdr header;
    if (!elf.getshdr(section, &header)) {
      warnx("WXgelf_getshdr failed: %s", ErrorText(elf, -1).c_str());
      continue;
    }
    const char* name = elf.strptr(file.handle(), names, header.sh_name);
    if (!name) name = "ERROR";
    size_t index = elf.ndxscn(section);
    if (index == SHN_UNDEF) {
      if (int error = elf.errnum(); error != 0) {
        warnx("WXelf_ndxscn failed: %s", ErrorText(elf, error).c_str());
        continue;
      }
    }
    if (index >= sections) {
      warnx("WXsection index of '%s' out of range", name);
      continue;
    }
    if (header.sh_type == SHT_DYNAMIC) return NeededIn(file, section, header, name, stem);
  }
  return {};
}

bool NeedsCLibrary(const char* path, int* elfClass) {
  if (elfClass) *elfClass = -1;
  return !FindNeededLibrary(path, "libc").empty();
}

namespace elf_inspection_detail {

bool NeededNameMatches(const char* name, const char* stem) {
  const char* slash = strrchr(name, '/');
  const char* base = slash ? slash + 1 : name;
  const char* at = strstr(base, stem);
  if (!at) return false;
  char after = at[strlen(stem)];
  return (after == '.' || after == '\0') && (at == base || at[-1] == '.');
}

}  // namespace elf_inspection_detail
