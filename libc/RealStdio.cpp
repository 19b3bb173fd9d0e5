// Call-through stubs of the diagnostics paths: vfprintf, which must still
// write to standard error before the C library's stdio can be reached, and
// the error functions, which never hand a caller's directives to the real
// function.
#include <errno.h>
#include <string.h>

#include "libc/ErrorFormat.h"
#include "libc/FormattedText.h"
#include "libc/RealFunctions.h"
#include "libc/Resolver.h"

using namespace tavo::real;

int real_vfprintf(FILE* stream, const char* format, va_list ap) {
  using Fn = int (*)(FILE*, const char*, va_list);
  if (auto fn = reinterpret_cast<Fn>(Resolve(kSlot_vfprintf))) return fn(stream, format, ap);
  // The standard descriptors get the text straight away. Any other stream
  // gets it through fwrite, which keeps its place in the stream's buffer.
  int fd = stream ? fileno(stream) : -1;
  if (fd >= 0 && fd <= 2) return tavo::builtin::vdprintf(fd, format, ap);
  if (!stream) return -1;
  tavo::FormattedText text(format, ap);
  if (text.size() < 0) return -1;
  size_t size = static_cast<size_t>(text.size());
  return real_fwrite(text.data(), 1, size, stream) == size ? text.size() : -1;
}


void RealErrorV(int status, int errnum, const char* format, va_list ap) {
  using Fn = void (*)(int, int, const char*, ...);
  auto fn = reinterpret_cast<Fn>(ResolveRequired(kSlot_error));
  if (!fn) return;
  tavo::SafeErrorCall(format, ap, [&](const char* f, const char* a) { fn(status, errnum, f, a); });
}

void RealErrorAtLineV(int status, int errnum, const char* file, unsigned int line,
                      const char* format, va_list ap) {
  using Fn = void (*)(int, int, const char*, unsigned int, const char*, ...);
  auto fn = reinterpret_cast<Fn>(ResolveRequired(kSlot_error_at_line));
  if (!fn) return;
  tavo::SafeErrorCall(format, ap,
                [&](const char* f, const char* a) { fn(status, errnum, file, line, f, a); });
}

void real_error(int status, int errnum, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  RealErrorV(status, errnum, format, ap);
  va_end(ap);
}

void real_error_at_line(int status, int errnum, const char* file, unsigned int line,
                        const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  RealErrorAtLineV(status, errnum, file, line, format, ap);
  va_end(ap);
}
