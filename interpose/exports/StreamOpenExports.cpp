// Stream open and close exports over the bodies of StreamOpenBodies.h.
#undef _FORTIFY_SOURCE
#include "interpose/bodies/streams/StreamOpenBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"
#include "libc/RealFunctions.h"

using namespace tavo;

namespace {
FILE* RealFopen(const char* p, const char* m) { return real_fopen(p, m); }
FILE* RealFopen64(const char* p, const char* m) { return real_fopen64(p, m); }
FILE* RealFreopen(const char* p, const char* m, FILE* s) { return real_freopen(p, m, s); }
FILE* RealFreopen64(const char* p, const char* m, FILE* s) { return real_freopen64(p, m, s); }
}  // namespace

TAVO_EXPORT FILE* fopen(const char* path, const char* mode) try {
  return FopenBody(GetAlternateFS(), RealFopen, path, mode);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT FILE* fopen64(const char* path, const char* mode) try {
  return FopenBody(GetAlternateFS(), RealFopen64, path, mode);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT FILE* freopen(const char* path, const char* mode, FILE* stream) try {
  return FreopenBody(GetAlternateFS(), RealFreopen, path, mode, stream);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT FILE* freopen64(const char* path, const char* mode, FILE* stream) try {
  return FreopenBody(GetAlternateFS(), RealFreopen64, path, mode, stream);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT FILE* fdopen(int fd, const char* mode) try {
  return FdopenBody(GetAlternateFS(), fd, mode);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT int fclose(FILE* stream) try { return FcloseBody(GetAlternateFS(), stream); } TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fcloseall() try { return FcloseallBody(GetAlternateFS()); } TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fflush(FILE* stream) try { return FflushBody(GetAlternateFS(), stream); } TAVO_EXPORT_BOUNDARY(-1)
