#include "interpose/bodies/attributes/RealpathBodies.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <string>

#include "common/GlobalOptions.h"
#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/PointerArgs.h"
#include "interpose/context/AlternateFS.h"
#include "libc/LibcInternals.h"
#include "libc/PrivateAlloc.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

// The text into the caller's buffer (which holds PATH_MAX bytes by
// realpath's contract, or `limit` for the fortified form) or a new block.
char* Deliver(const std::string& text, char* resolved, size_t limit) {
  if (resolved) {
    if (text.size() >= limit) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    memcpy(resolved, text.c_str(), text.size() + 1);
    return resolved;
  }
  char* block = static_cast<char*>(PlainMalloc(text.size() + 1));
  if (!block) {
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(block, text.c_str(), text.size() + 1);
  return block;
}

}  // namespace

char* RealpathBody(AlternateFS* ctx, const char* path, char* resolved) {
  if (IsNull(path) || !ctx) return real_realpath_with_alloc(path, resolved, PlainMalloc);
  if (BadPath(path) || BadRecord(resolved, PATH_MAX)) return NullWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslatePath(path, 1));
  int saved = errno;
  if (!tp.get().RoutedAtOnce() && !(tp.get().flags & kTpOwned)) {
    char* local = real_realpath_with_alloc(path, resolved, PlainMalloc);
    if (local || errno == EFAULT || !*path) return local;
  }
  std::string text = ctx->Realpath(path);
  if (text.empty()) return nullptr;
  char* answer = Deliver(text, resolved, PATH_MAX);
  if (answer) errno = saved;
  return answer;
}

char* RealpathChkBody(AlternateFS* ctx, const char* path, char* resolved, size_t resolvedlen) {
  if (IsNull(path) || IsNull(resolved) || !ctx) {
    return real___realpath_chk(path, resolved, resolvedlen);
  }
  if (BadPath(path) || BadRecord(resolved, resolvedlen)) return NullWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslatePath(path, 1));
  int saved = errno;
  if (!tp.get().RoutedAtOnce() && !(tp.get().flags & kTpOwned)) {
    char* local = real___realpath_chk(path, resolved, resolvedlen);
    if (local) return local;
  }
  std::string text = ctx->Realpath(path);
  if (text.empty()) return nullptr;
  if (text.size() >= resolvedlen) __chk_fail();
  memcpy(resolved, text.c_str(), text.size() + 1);
  errno = saved;
  return resolved;
}

char* CanonicalizeFileNameBody(AlternateFS* ctx, const char* path) {
  if (!ctx) return real_realpath_with_alloc(path, nullptr, PlainMalloc);
  return realpath(path, nullptr);
}

}  // namespace tavo
