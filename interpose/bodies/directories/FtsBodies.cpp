#include "interpose/bodies/directories/FtsBodies.h"

#include <errno.h>
#include <fts.h>

#include <cstddef>

#include "common/GlobalOptions.h"
#include "interpose/bodies/NullArgs.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/directories/FtsEmulation.h"
#include "libc/RealFunctions.h"

static_assert(sizeof(FTS) == sizeof(FTS64) && sizeof(FTSENT) == sizeof(FTSENT64) &&
                  offsetof(FTSENT, fts_name) == offsetof(FTSENT64, fts_name) &&
                  offsetof(FTSENT, fts_statp) == offsetof(FTSENT64, fts_statp) &&
                  sizeof(struct stat) == sizeof(struct stat64),
              "the fts64 records must be the fts records");

namespace tavo {

namespace {

using RealOpen = FTS* (*)(char* const*, int, FtsCompare);

FTS* OpenWalk(AlternateFS* context, char* const* paths, int options, FtsCompare compare,
              RealOpen real) {
  if (!context) return real(paths, options, compare);
  return FtsOpenBackEnd(context->Fts(), paths, options, compare);
}

FTSENT* ReadWalk(FTS* walk, FTSENT* (*real)(FTS*)) {
  return IsEmulatedWalk(walk) ? FtsReadBackEnd(walk) : real(walk);
}

FTSENT* WalkChildren(FTS* walk, int options, FTSENT* (*real)(FTS*, int)) {
  if (!IsEmulatedWalk(walk)) return real(walk, options);
  errno = ENOSYS;
  return nullptr;
}

int SetInstruction(FTS* walk, FTSENT* entry, int instruction, int (*real)(FTS*, FTSENT*, int)) {
  return IsEmulatedWalk(walk) ? FtsSetInstruction(entry, instruction)
                              : real(walk, entry, instruction);
}

int CloseWalk(FTS* walk, int (*real)(FTS*)) {
  return IsEmulatedWalk(walk) ? FtsCloseWalk(walk) : real(walk);
}

template <typename To, typename From>
To* As(From* p) {
  return reinterpret_cast<To*>(p);
}

}  // namespace

FTS* FtsOpenBody(AlternateFS* ctx, char* const* paths, int options, FtsCompare compare) {
  return OpenWalk(ctx, paths, options, compare, real_fts_open);
}

FTSENT* FtsReadBody(FTS* walk) { return ReadWalk(walk, real_fts_read); }

FTSENT* FtsChildrenBody(FTS* walk, int options) {
  return WalkChildren(walk, options, real_fts_children);
}

int FtsSetBody(FTS* walk, FTSENT* entry, int instruction) noexcept {
  return SetInstruction(walk, entry, instruction, real_fts_set);
}

int FtsCloseBody(FTS* walk) { return CloseWalk(walk, real_fts_close); }

FTS64* Fts64OpenBody(AlternateFS* ctx, char* const* paths, int options,
                     int (*compare)(const FTSENT64**, const FTSENT64**)) {
  return As<FTS64>(
      OpenWalk(ctx, paths, options, reinterpret_cast<FtsCompare>(compare), real_fts64_open));
}

FTSENT64* Fts64ReadBody(FTS64* walk) {
  return As<FTSENT64>(ReadWalk(As<FTS>(walk), real_fts64_read));
}

FTSENT64* Fts64ChildrenBody(FTS64* walk, int options) {
  return As<FTSENT64>(WalkChildren(As<FTS>(walk), options, real_fts64_children));
}

int Fts64SetBody(FTS64* walk, FTSENT64* entry, int instruction) noexcept {
  return SetInstruction(As<FTS>(walk), As<FTSENT>(entry), instruction, real_fts64_set);
}

int Fts64CloseBody(FTS64* walk) { return CloseWalk(As<FTS>(walk), real_fts64_close); }

}  // namespace tavo
