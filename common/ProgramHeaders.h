// The quick look at a program's ELF headers that decides whether it is a
// Go program or statically linked, for the exec routing and the tracer.
// The caller supplies the reader, so a program stored in the cloud can be
// read through its descriptor. Sizes come from the file and are checked
// before anything is read: a crafted header decides nothing. No state;
// allocates at most 1 MiB; any thread.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <functional>

enum class ProgramHeaderVerdict {
  kNoDecision,  // not a 64-bit x86-64 ELF file, or headers out of bounds
  kGo,
  kStatic,   // no PT_INTERP
  kDynamic,
};

// Reads exactly size bytes at offset into buffer; false on a short read.
using ReadExactlyAt = std::function<bool(void* buffer, size_t size, uint64_t offset)>;

// Section names of the Go toolchain: ".go." or ".go_" at the start, or
// ".note.go.buildid".
[[nodiscard]] bool IsGoSectionName(const char* name);

// Whether the 64 bytes at offset 0 are the header of a little-endian
// 64-bit x86-64 ELF file, version 1, OS ABI System V or Linux.
[[nodiscard]] bool IsX86SixtyFourElfHeader(const Elf64_Ehdr& header);

// Whether a name of the section-name table is a Go name. False when the
// table cannot be read or its sizes are out of bounds (fileSize limits
// every offset; a table over 1 MiB is refused).
[[nodiscard]] bool HasGoSectionNames(const ReadExactlyAt& read, const Elf64_Ehdr& header,
                                     uint64_t fileSize);

// The full check: the header, then the Go names, then PT_INTERP.
[[nodiscard]] ProgramHeaderVerdict CheckProgramHeaders(const ReadExactlyAt& read,
                                                       uint64_t fileSize);
