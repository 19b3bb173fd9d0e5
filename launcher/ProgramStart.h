// The launcher's start of a loaded program: its command line, the modes
// of its trap mechanisms, and the rewrite of the process's initial stack
// (argument vector, environment, auxiliary vector) into what the program
// would have had if the kernel had started it itself. Start-up only.
#pragma once

#include <elf.h>
#include <stdint.h>

#include "common/EnvMap.h"

struct LoadedImage;

inline constexpr const char* kLauncherBanner = "Lumavault v26.03.1+b23574167";

// Fewer than two arguments after the launcher, or a version or help
// option as the first one.
[[nodiscard]] bool IsBannerRequest(int argc, char** argv);

// A TAVO_UDISP or TAVO_SECCOMP value as a mode number (unsetMode when
// unset); "compare" also sets *compare. Any other value: the message and
// exit status 1.
[[nodiscard]] int ParsePatchMode(const char* value, int unsetMode, bool* compare);

// Rewrites the program's entries of the auxiliary vector in place; no
// AT_BASE entry: the message and exit status 1.
void RewriteAuxv(Elf64_auxv_t* auxv, const LoadedImage& program, const char* programPath);

// Drops the launcher's own two arguments from the initial stack and
// writes map's environment after the program's argument vector, ending
// right below the auxiliary vector. argv[-1] is the count slot. Returns
// the program's stack pointer (its count slot): the count and the two
// arrays are moved up against the auxiliary vector, so the program's
// environment has no filler entries; the auxiliary vector moves one slot
// down when that keeps the stack pointer 16-byte aligned.
[[nodiscard]] void* EnterProgram(int argc, char** argv, Elf64_auxv_t* auxv,
                                 EnvMap& map = GetEnvMap());
