// What a program file says about itself through libelf: its ELF class and
// the shared libraries it needs. Failures are ElfException (a 64-bit
// question asked of a 32-bit file: ElfClassException); the section walk
// warns on standard error and goes on. libelf is loaded with dlopen on the
// first inspection, so processes that start no program never map it; when
// it cannot be loaded every inspection throws. Files are opened with the
// real C library: a program stored only in the cloud cannot be inspected.
// No shared state besides the loaded library; any thread; allocates.
#pragma once

#include <exception>
#include <sstream>
#include <string>
#include <utility>

class FindLibException : public std::exception {};

class ElfException : public FindLibException {
 public:
  ElfException() = default;
  ElfException(const ElfException& other);
  explicit ElfException(const std::string& text);
  ~ElfException() override = default;
  // The text streamed in so far.
  [[nodiscard]] const char* what() const noexcept override;
  std::ostringstream& stream() { return stream_; }

 private:
  std::ostringstream stream_;
  mutable std::string cached_;
};

class ElfClassException : public ElfException {
 public:
  ElfClassException(const std::string& text, int elfClass)
      : ElfException(text), elfClass_(elfClass) {}
  [[nodiscard]] int elfClass() const { return elfClass_; }

 private:
  int elfClass_;
};

// gelf_getclass of the file: 0 none, 1 32-bit, 2 64-bit.
[[nodiscard]] int ElfClassOf(const char* path);
// (class is 64-bit, false), or (true, true) when the inspection failed.
[[nodiscard]] std::pair<bool, bool> ElfClassIsSixtyFourBit(const char* path);
// The first DT_NEEDED entry whose base name holds stem at its start or
// after a ".", followed by "." or the end (first occurrence only); "".
[[nodiscard]] std::string FindNeededLibrary(const char* path, const char* stem);
// Whether the program needs the C library; *elfClass (when given) is set
// to -1. Throws as FindNeededLibrary does.
[[nodiscard]] bool NeedsCLibrary(const char* path, int* elfClass);

namespace elf_inspection_detail {
// The match of one DT_NEEDED name against a stem.
[[nodiscard]] bool NeededNameMatches(const char* name, const char* stem);
}  // namespace elf_inspection_detail
