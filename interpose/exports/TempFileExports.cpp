// The temporary-file family, over TempFileBodies.h. Each variant reaches
// its own real function through one adapter of the common shape.
#include <stdlib.h>

#include "interpose/bodies/descriptors/TempFileBodies.h"
#include "interpose/exports/Export.h"
#include "libc/RealFunctions.h"

using namespace tavo;

namespace {

int RealMkstemp(char* t, int, int) { return real_mkstemp(t); }
int RealMkstemp64(char* t, int, int) { return real_mkstemp64(t); }
int RealMkostemp(char* t, int, int flags) { return real_mkostemp(t, flags); }
int RealMkostemp64(char* t, int, int flags) { return real_mkostemp64(t, flags); }
int RealMkstemps(char* t, int suffix, int) { return real_mkstemps(t, suffix); }
int RealMkstemps64(char* t, int suffix, int) { return real_mkstemps64(t, suffix); }
int RealMkostemps(char* t, int suffix, int flags) { return real_mkostemps(t, suffix, flags); }
int RealMkostemps64(char* t, int suffix, int flags) { return real_mkostemps64(t, suffix, flags); }

}  // namespace

TAVO_EXPORT int mkstemp(char* tmpl) try {
  return MkstempBody(GetAlternateFS(), RealMkstemp, tmpl, 0, 0);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int mkstemp64(char* tmpl) try {
  return MkstempBody(GetAlternateFS(), RealMkstemp64, tmpl, 0, 0);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int mkostemp(char* tmpl, int flags) try {
  return MkstempBody(GetAlternateFS(), RealMkostemp, tmpl, 0, flags);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int mkostemp64(char* tmpl, int flags) try {
  return MkstempBody(GetAlternateFS(), RealMkostemp64, tmpl, 0, flags);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int mkstemps(char* tmpl, int suffixlen) try {
  return MkstempBody(GetAlternateFS(), RealMkstemps, tmpl, suffixlen, 0);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int mkstemps64(char* tmpl, int suffixlen) try {
  return MkstempBody(GetAlternateFS(), RealMkstemps64, tmpl, suffixlen, 0);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int mkostemps(char* tmpl, int suffixlen, int flags) try {
  return MkstempBody(GetAlternateFS(), RealMkostemps, tmpl, suffixlen, flags);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int mkostemps64(char* tmpl, int suffixlen, int flags) try {
  return MkstempBody(GetAlternateFS(), RealMkostemps64, tmpl, suffixlen, flags);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT char* mktemp(char* tmpl) try {
  return MktempBody(GetAlternateFS(), tmpl);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT char* mkdtemp(char* tmpl) try {
  return MkdtempBody(GetAlternateFS(), tmpl);
} TAVO_EXPORT_BOUNDARY(nullptr)
