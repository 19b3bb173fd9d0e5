#include "interpose/bodies/descriptors/TempFileBodies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstring>

#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/PointerArgs.h"
#include "interpose/bodies/descriptors/OpenBodies.h"
#include "libc/PointerProbe.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

constexpr int kAttempts = 100;
constexpr char kSix[] = "XXXXXX";

// The six characters to fill, or null with errno: EFAULT for an
// unreadable template, EINVAL for one that has no "XXXXXX" in their place.
char* TemplateCharacters(char* tmpl, int suffixLength) {
  if (tmpl && !ProbeString(tmpl, kPathProbeLimit)) return NullWith(EFAULT);
  if (!tmpl || suffixLength < 0) return NullWith(EINVAL);
  size_t length = std::strlen(tmpl);
  size_t suffix = static_cast<size_t>(suffixLength);
  if (length < 6 + suffix) return NullWith(EINVAL);
  char* six = tmpl + length - suffix - 6;
  return std::memcmp(six, kSix, 6) == 0 ? six : NullWith(EINVAL);
}

// Whether the template lies where the C library cannot make it: a cloud or
// rewritten path, or one that the router gives to a cloud back end.
bool OnCloud(AlternateFS& context, const char* tmpl) {
  TranslatedPathHolder tp(context.TranslatePathNoFdLink(tmpl, 1));
  return (tp.get().flags & kTpOwned) || tp.get().RoutedAtOnce() ||
         !context.MatchCloudPath(tmpl, false);
}

int RealOpen(const char* path, int flags, mode_t mode) { return real_open(path, flags, mode); }

int FillTemplateAndOpen(AlternateFS* context, char* tmpl, char* six, int flags) {
  int openFlags = (flags & ~(O_ACCMODE | O_CREAT | O_EXCL)) | O_RDWR | O_CREAT | O_EXCL;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    TemplateFill(six);
    int fd = OpenBody(context, RealOpen, tmpl, openFlags, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  int err = errno;
  std::memcpy(six, kSix, 6);
  errno = err;
  return -1;
}

}  // namespace

void TemplateFill(char* six) {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  uint32_t r = static_cast<uint32_t>(now.tv_nsec) * 65537u ^
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&now) / 16 +
                                     reinterpret_cast<uintptr_t>(six));
  for (int i = 0; i < 6; ++i) {
    six[i] = static_cast<char>('A' + (r & 15) + (r & 16) * 2);
    r >>= 5;
  }
}

int MkstempBody(AlternateFS* context, RealMkstempFn real, char* tmpl, int suffixLength,
                int flags) {
  AlternateFS* c = Serving(context);
  if (!c) return real(tmpl, suffixLength, flags);
  char* six = TemplateCharacters(tmpl, suffixLength);
  if (!six) return -1;
  if (!OnCloud(*c, tmpl)) {
    int fd = real(tmpl, suffixLength, flags);
    if (fd >= 0) return fd;
  }
  return FillTemplateAndOpen(c, tmpl, six, flags);
}

char* MktempBody(AlternateFS* context, char* tmpl) {
  AlternateFS* c = Serving(context);
  if (!c) return real_mktemp(tmpl);
  char* six = TemplateCharacters(tmpl, 0);
  if (!six) return nullptr;
  if (!OnCloud(*c, tmpl)) {
    // The C library's failure is an emptied template, not null.
    char first = tmpl[0];
    char* name = real_mktemp(tmpl);
    if (name && name[0] != '\0') return name;
    tmpl[0] = first;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    TemplateFill(six);
    struct stat64 local;
    if (real___xstat64(tmpl, &local) == 0) continue;
    struct stat cloud;
    if (c->Stat(tmpl, &cloud, 0) == 0) continue;
    // Free on both sides; a failure other than "no such file" leaves the
    // C library's failure mark.
    if (errno != ENOENT) tmpl[0] = '\0';
    return tmpl;
  }
  tmpl[0] = '\0';
  return NullWith(EEXIST);
}

char* MkdtempBody(AlternateFS* context, char* tmpl) {
  AlternateFS* c = Serving(context);
  if (!c) return real_mkdtemp(tmpl);
  char* six = TemplateCharacters(tmpl, 0);
  if (!six) return nullptr;
  if (!OnCloud(*c, tmpl)) {
    if (char* made = real_mkdtemp(tmpl)) return made;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    TemplateFill(six);
    TranslatedPathHolder tp(c->TranslatePathNoFdLink(tmpl, 0));
    const char* path = tp.get().path ? tp.get().path : tmpl;
    if (c->Mkdir(kAtFdCwd, path, 0700) == 0) return tmpl;
    if (errno != EEXIST) break;
  }
  int err = errno;
  std::memcpy(six, kSix, 6);
  errno = err;
  return nullptr;
}

}  // namespace tavo
