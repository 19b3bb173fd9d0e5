#include "interpose/context/streams/StreamCharacters.h"

#include <errno.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "libc/LibcInternals.h"

namespace {

constexpr size_t kMaxCharacterBytes = 10;
constexpr size_t kProbeBytes = 8;  // the largest item probed past a small buffer

}  // namespace

wint_t GetwcFromHandle(ClientFile& handle) {
  char bytes[kMaxCharacterBytes] = {};
  for (size_t n = 0; n < kMaxCharacterBytes;) {
    if (handle.read(&bytes[n], 1) != 1) return WEOF;
    ++n;
    mbstate_t state = {};
    wchar_t wide;
    size_t r = mbrtowc(&wide, bytes, n, &state);
    if (r == static_cast<size_t>(-1)) return WEOF;
    if (r != static_cast<size_t>(-2)) return static_cast<wint_t>(wide);
  }
  errno = EILSEQ;
  return WEOF;
}

wchar_t* GetwsFromHandle(wchar_t* ws, int n, ClientFile& handle) {
  if (n <= 0) return errno = EINVAL, nullptr;
  size_t limit = static_cast<size_t>(n) - 1;
  if (limit == 0) {  // no room for a character: nothing is read, so nothing is lost
    ws[0] = L'\0';
    return ws;
  }
  std::vector<char> bytes(5 * static_cast<size_t>(n) + 20, '\0');
  size_t pos = 0;
  size_t converted = 0;
  bool ranDry = false;
  for (;;) {
    if (handle.read(&bytes[pos], 1) != 1) {
      ranDry = true;
      break;
    }
    ++pos;
    mbstate_t state = {};
    const char* source = bytes.data();
    size_t c = mbsnrtowcs(ws, &source, pos, limit, &state);
    if (c == static_cast<size_t>(-1)) return nullptr;
    converted = c;
    if (c == limit || (c > 0 && ws[c - 1] == L'\n')) break;
    bool complete = source == nullptr || source == bytes.data() + pos;
    if ((pos > bytes.size() - 10 && complete) || pos >= bytes.size() - 1) break;
  }
  if (ranDry && converted == 0) return nullptr;
  ws[converted] = L'\0';
  return ws;
}

int PutwsToHandle(const wchar_t* text, ClientFile& handle) {
  size_t length = wcslen(text);
  // Nothing to convert: the 5-bytes-a-character room would be 0 - 1.
  if (length == 0) return 0;
  if (length > (SIZE_MAX - 1) / 5) return errno = ENOMEM, -1;
  std::vector<char> bytes(5 * length, '\0');
  mbstate_t state = {};
  const wchar_t* source = text;
  size_t n = wcsrtombs(bytes.data(), &source, bytes.size() - 1, &state);
  if (n == static_cast<size_t>(-1)) return -1;
  if (handle.write(bytes.data(), n) == -1) return -1;
  size_t characters = source ? static_cast<size_t>(source - text) : length;
  return characters > INT_MAX ? INT_MAX : static_cast<int>(characters);
}

size_t FreadFromHandle(FILE* stream, HandleClientFile& handle, void* buffer, size_t size,
                       size_t count) {
  int saved = errno;
  ssize_t r = handle.read(buffer, size * count);
  if (handle.atEof()) stream->_flags |= kStreamEofBit;
  if (r == -1) {
    if (handle.errorText().empty()) errno = saved;
    stream->_flags |= kStreamErrorBit;
    return 0;
  }
  errno = saved;
  return r == 0 ? 0 : static_cast<size_t>(r) / size;
}

size_t FreadChecked(void* buffer, size_t bufferLength, size_t size, size_t count,
                    const BlockRead& fread) {
  size_t fitting = bufferLength / size;
  if (fitting >= count) return fread(buffer, size, count);
  if (size > kProbeBytes) __chk_fail();
  size_t got = fread(buffer, size, fitting);
  if (got < fitting) return got;
  // One more whole item would be written past the buffer.
  unsigned char probe[kProbeBytes];
  if (fread(probe, size, 1) == 1) __chk_fail();
  return got;
}
