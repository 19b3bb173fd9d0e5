// Rewriting classified sites: a site becomes a jump to its stub (the
// neighbours it covers move into the stub), or a trap byte when no stub
// can be placed within reach. Other threads may run the code being
// changed, so every site first becomes a trap byte that the SIGILL road
// serves, redirect entries come before the trap bytes that lead to them,
// and each byte write is paced.
//
// Everything here runs under the patch lock (SyscallSites.h). A fatal
// condition writes its "TAVO: " line and ends the process with status 1.
#pragma once

#include <stdint.h>

#include "launcher/SyscallSites.h"

struct LoadedImage;

// Classifies every site of the list whose address lies in [start, end)
// (every site when either is 0) and, unless in compare mode, patches it.
void PatchImageSites(LoadedImage& image, CodePatchRecordSet& set, uintptr_t start, uintptr_t end);

// Rewrites one site; lazy: other threads may be running the image.
void ApplyPatch(LoadedImage& image, bool lazy, PatchLoc site);

// The run-time entry: the syscall at site trapped (number = low 32 bits
// of rax). Patches it unless done already; without an image nothing.
void LazyPatchSite(uintptr_t site, long number);
// Classifies a site found at run time, compares it with the stored sites
// in compare mode, then patches it.
void CheckLazyPatch(LoadedImage& image, PatchLoc site);

// Trap bytes: one-byte opcodes invalid in 64-bit mode.
inline constexpr uint8_t kTrapBytes[] = {0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F,
                                         0x27, 0x2F, 0x37, 0x3F, 0x60, 0x61, 0x62};
