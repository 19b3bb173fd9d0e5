// Code the program maps at run time (libraries its loader or dlopen maps,
// or an ELF file it maps itself): each file mapping that starts with an
// accepted ELF header becomes an image of the registry, so its system-call
// sites are found and patched as the images the launcher loaded at start
// are, lazily or when mapped as the trap mode asks; patches made at a
// mapping have their records stored when the descriptor they were mapped
// from is closed, and unmapped ranges are forgotten.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// The protection to map with: with lazy patching an executable private
// mapping is writable too, so that its sites can be patched in place later.
[[nodiscard]] int ProtectionToMap(int prot, int flags);
// After a successful mapping of fd (prot as asked by the program).
void NoteMappedImage(void* address, size_t length, int prot, int flags, int fd, off_t offset);
// Before the range is unmapped.
void ForgetUnmappedImageRange(uintptr_t start, size_t length);
// Before fd is closed.
void SaveRecordsOfClosedImage(int fd);
