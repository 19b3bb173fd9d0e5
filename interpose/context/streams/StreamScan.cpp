#include "interpose/context/streams/StreamScan.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "interpose/context/streams/StreamFormat.h"
#include "libc/PrivateAlloc.h"
#include "libc/RealFunctions.h"

namespace {

constexpr uint64_t kCopyStep = 65536;

// Releases the cookie's copy at the end of the call.
struct CookieCopyOwner {
  StreamCookie& cookie;
  ~CookieCopyOwner() { PrivateFree(cookie.copy); }
};

struct ScanOutcome {
  int result;
  int64_t consumed;  // bytes the scanner consumed, -1 when unknown
};

// Runs the C library's scanner over a cookie stream on `cookie.handle` and
// puts back what it read ahead.
ScanOutcome ScanOverCookie(const std::shared_ptr<HandleClientFile>& handle,
                           HandleReplacer& replacer, StreamCookie& cookie, const char* mode,
                           int checkFlag, const char* format, va_list ap) {
  cookie_io_functions_t functions = {StreamCookieRead, nullptr, StreamCookieSeek, nullptr};
  FILE* stream = fopencookie(&cookie, mode, functions);
  if (!stream) return {-1, -1};
  va_list copy;
  va_copy(copy, ap);
  int result = checkFlag == -1 ? real_vfscanf(stream, format, copy)
                               : real___vfscanf_chk(stream, checkFlag, format, copy);
  va_end(copy);
  int saved = errno;
  int64_t consumed = real_ftell(stream);
  if (consumed != cookie.delivered) {
    StreamWrapperRef wrapper = GetUngetcHandle(handle, replacer);
    int64_t leftover = cookie.delivered - std::max<int64_t>(consumed, 0);
    cookie.delivered = -1;  // the stream may hand out only what it buffers
    std::vector<unsigned char> ahead(static_cast<size_t>(leftover));
    size_t got = real_fread(ahead.data(), 1, ahead.size(), stream);
    wrapper.wrapper->pushBackRead(ahead.data(), got);
  }
  real_fclose(stream);
  errno = saved;
  return {result, consumed};
}

const char* ReadLength(const char* p, char* length) {
  static const char* const kLengths[] = {"hh", "h", "ll", "l", "q", "L", "j", "z", "t"};
  for (const char* candidate : kLengths) {
    size_t n = strlen(candidate);
    if (strncmp(p, candidate, n) == 0) {
      bool longLong = *candidate == 'q' || *candidate == 'L';
      strcpy(length, longLong ? "ll" : candidate);
      return p + n;
    }
  }
  length[0] = '\0';
  return p;
}

// Reads and writes one %n target as its length modifier says, so that a
// short or char target is never written with an int's width.
template <typename T>
void ToCharacters(void* target, const unsigned char* bytes, int64_t consumed) {
  T* value = static_cast<T*>(target);
  if (*value <= 0 || static_cast<int64_t>(*value) > consumed) return;
  mbstate_t state = {};
  const char* source = reinterpret_cast<const char*>(bytes);
  size_t wide = mbsnrtowcs(nullptr, &source, static_cast<size_t>(*value), 0, &state);
  if (wide != static_cast<size_t>(-1)) *value = static_cast<T>(wide);
}

void CountInCharacters(const ScanCountTarget& target, void* pointer, const unsigned char* bytes,
                       int64_t consumed) {
  std::string_view length = target.length;
  if (length == "hh") ToCharacters<signed char>(pointer, bytes, consumed);
  else if (length == "h") ToCharacters<short>(pointer, bytes, consumed);
  else if (length == "l") ToCharacters<long>(pointer, bytes, consumed);
  else if (length == "ll") ToCharacters<long long>(pointer, bytes, consumed);
  else if (length == "j") ToCharacters<intmax_t>(pointer, bytes, consumed);
  else if (length == "z") ToCharacters<ssize_t>(pointer, bytes, consumed);
  else if (length == "t") ToCharacters<ptrdiff_t>(pointer, bytes, consumed);
  else ToCharacters<int>(pointer, bytes, consumed);
}

}  // namespace

ssize_t StreamCookieRead(void* opaque, char* buffer, size_t size) {
  auto* cookie = static_cast<StreamCookie*>(opaque);
  if (cookie->delivered == -1) return 0;
  if (cookie->length + size > cookie->capacity) {
    uint64_t wanted = (cookie->length + size + kCopyStep - 1) / kCopyStep * kCopyStep;
    void* grown = PrivateRealloc(cookie->copy, wanted);
    if (!grown) return errno = ENOMEM, -1;
    cookie->copy = static_cast<unsigned char*>(grown);
    cookie->capacity = wanted;
  }
  ssize_t r = cookie->handle->read(cookie->copy + cookie->length, size);
  if (r > 0) {
    memcpy(buffer, cookie->copy + cookie->length, static_cast<size_t>(r));
    cookie->length += static_cast<uint64_t>(r);
    cookie->delivered += r;
  }
  return r;
}

int StreamCookieSeek(void* opaque, off64_t* position, int whence) {
  auto* cookie = static_cast<StreamCookie*>(opaque);
  if (!position || whence != SEEK_CUR || *position != 0 || cookie->delivered == -1) return -1;
  *position = cookie->delivered;
  return 0;
}

int VscanfFromHandle(const std::shared_ptr<HandleClientFile>& handle, HandleReplacer& replacer,
                     int checkFlag, const char* format, va_list ap) {
  StreamCookie cookie;
  cookie.handle = handle.get();
  CookieCopyOwner owner{cookie};
  return ScanOverCookie(handle, replacer, cookie, "rb", checkFlag, format, ap).result;
}

int VwscanfFromHandle(const std::shared_ptr<HandleClientFile>& handle, HandleReplacer& replacer,
                      int checkFlag, const wchar_t* format, va_list ap) {
  std::vector<char> narrow;
  int converted = ConvertWideFormat(format, narrow);
  if (converted <= 0) return converted;
  StreamCookie cookie;
  cookie.handle = handle.get();
  CookieCopyOwner owner{cookie};
  ScanOutcome outcome =
      ScanOverCookie(handle, replacer, cookie, "r", checkFlag, narrow.data(), ap);
  if (outcome.result < 0) return outcome.result;
  int saved = errno;
  std::vector<ScanCountTarget> targets = ScanCountTargets(narrow.data(), outcome.result);
  va_list args;
  va_copy(args, ap);
  int reached = 0;
  void* pointer = nullptr;
  for (const ScanCountTarget& target : targets) {
    while (reached < target.argument) {
      pointer = va_arg(args, void*);
      ++reached;
    }
    CountInCharacters(target, pointer, cookie.copy, outcome.consumed);
  }
  va_end(args);
  errno = saved;
  return outcome.result;
}

std::vector<ScanCountTarget> ScanCountTargets(const char* format, int assigned) {
  std::vector<ScanCountTarget> targets;
  int next = 1;
  int counted = 0;
  for (const char* p = strchr(format, '%'); p; p = strchr(p, '%')) {
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    int number = 0;
    const char* digits = p;
    while (isdigit(static_cast<unsigned char>(*digits))) number = number * 10 + (*digits++ - '0');
    bool numbered = digits != p && *digits == '$';
    if (numbered) p = digits + 1;
    bool suppressed = false;
    for (; *p == '*' || *p == '\''; ++p) suppressed |= *p == '*';
    while (*p == 'm' || isdigit(static_cast<unsigned char>(*p))) ++p;
    ScanCountTarget target = {numbered ? number : next, ""};
    p = ReadLength(p, target.length);
    char conversion = *p;
    if (!conversion) break;
    ++p;
    if (conversion == '[') {  // a scan set may hold "]" first and "%" anywhere
      if (*p == '^') ++p;
      if (*p == ']') ++p;
      while (*p && *p != ']') ++p;
      if (*p) ++p;
    }
    if (suppressed) continue;
    if (conversion == 'n') {
      if (target.argument > 0) targets.push_back(target);
      if (!numbered) ++next;
      continue;
    }
    if (counted == assigned) break;
    ++counted;
    ++next;
  }
  std::sort(targets.begin(), targets.end(),
            [](const ScanCountTarget& a, const ScanCountTarget& b) { return a.argument < b.argument; });
  targets.erase(std::unique(targets.begin(), targets.end(),
                            [](const ScanCountTarget& a, const ScanCountTarget& b) {
                              return a.argument == b.argument;
                            }),
                targets.end());
  return targets;
}
