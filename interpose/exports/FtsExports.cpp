// The fts family. While interception is on every walk is emulated (the
// context's FtsEmulation), so cloud trees, the virtual root and local trees
// are walked alike; a walk stays emulated until it is closed, even after
// interception is switched off. Programs built with large-file support
// bind to the fts64 names (glibc 2.34 and later), which take the same
// records on x86-64.
#include <errno.h>
#include <fts.h>

#include <cstddef>

#include "interpose/bodies/directories/FtsBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT FTS* fts_open(char* const* paths, int options, FtsCompare compare) try {
  return FtsOpenBody(ServingContext(), paths, options, compare);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT FTSENT* fts_read(FTS* walk) try { return FtsReadBody(walk); } TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT FTSENT* fts_children(FTS* walk, int options) try { return FtsChildrenBody(walk, options); } TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT int fts_set(FTS* walk, FTSENT* entry, int instruction) try {
  return FtsSetBody(walk, entry, instruction);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fts_close(FTS* walk) try { return FtsCloseBody(walk); } TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT FTS64* fts64_open(char* const* paths, int options,
                              int (*compare)(const FTSENT64**, const FTSENT64**)) try {
  return Fts64OpenBody(ServingContext(), paths, options, compare);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT FTSENT64* fts64_read(FTS64* walk) try { return Fts64ReadBody(walk); } TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT FTSENT64* fts64_children(FTS64* walk, int options) try {
  return Fts64ChildrenBody(walk, options);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT int fts64_set(FTS64* walk, FTSENT64* entry, int instruction) try {
  return Fts64SetBody(walk, entry, instruction);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fts64_close(FTS64* walk) try { return Fts64CloseBody(walk); } TAVO_EXPORT_BOUNDARY(-1)
