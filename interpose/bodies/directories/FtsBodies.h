// The fts family. While interception is on every walk is emulated (the
// context's FtsEmulation), so cloud trees, the virtual root and local trees
// are walked alike; a walk stays emulated until it is closed, even after
// interception is switched off. Programs built with large-file support
// bind to the fts64 names (glibc 2.34 and later), which take the same
// records on x86-64.
// Each body takes the context that serves the call (null: straight to the
// C library) and answers as the C library does, setting errno itself.
#pragma once

#include <fts.h>

#include "interpose/context/directories/FtsEmulation.h"

class AlternateFS;

namespace tavo {

FTS* FtsOpenBody(AlternateFS* ctx, char* const* paths, int options, FtsCompare compare);
FTSENT* FtsReadBody(FTS* walk);
FTSENT* FtsChildrenBody(FTS* walk, int options);
int FtsSetBody(FTS* walk, FTSENT* entry, int instruction) noexcept;
int FtsCloseBody(FTS* walk);
FTS64* Fts64OpenBody(AlternateFS* ctx, char* const* paths, int options,
                     int (*compare)(const FTSENT64**, const FTSENT64**));
FTSENT64* Fts64ReadBody(FTS64* walk);
FTSENT64* Fts64ChildrenBody(FTS64* walk, int options);
int Fts64SetBody(FTS64* walk, FTSENT64* entry, int instruction) noexcept;
int Fts64CloseBody(FTS64* walk);

}  // namespace tavo
