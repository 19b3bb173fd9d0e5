#include "interpose/context/streams/StreamCalls.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <climits>

#include "interpose/context/streams/StreamCharacters.h"
#include "libc/RealFunctions.h"

namespace {

int CappedInt(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// Whether the whole buffer went out in one write. Nothing to write makes
// no call: a first write may start a cloud file's upload machinery.
bool WroteAll(ClientFile& handle, const void* bytes, size_t n) {
  return n == 0 || handle.write(bytes, n) == static_cast<ssize_t>(n);
}

}  // namespace

int PutcToHandle(ClientFile& handle, int c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return WroteAll(handle, &byte, 1) ? byte : EOF;
}

int PutsToHandle(ClientFile& handle, const char* text, bool newline) {
  size_t length = strlen(text);
  if (!WroteAll(handle, text, length)) return EOF;
  if (!newline) return CappedInt(length);
  if (!WroteAll(handle, "\n", 1)) return EOF;
  return CappedInt(length + 1);
}

int PutwToHandle(ClientFile& handle, int value) {
  return WroteAll(handle, &value, sizeof value) ? value : EOF;
}

wint_t PutwcToHandle(ClientFile& handle, wchar_t c) {
  char bytes[16] = {};
  int n = wctomb(bytes, c);
  if (n < 0) return WEOF;
  return WroteAll(handle, bytes, static_cast<size_t>(n)) ? static_cast<wint_t>(c) : WEOF;
}

size_t FwriteToHandle(NamedClientFile& handle, const void* buffer, size_t size, size_t count) {
  ssize_t written = handle.write(buffer, size * count);
  if (written == 0) return 0;
  if (written == -1) {
    real_fprintf(stderr, "ERROR: tavo - %s\n", handle.errorText().c_str());
    return 0;
  }
  return static_cast<size_t>(written) / size;
}

int GetcFromHandle(ClientFile& handle) {
  unsigned char byte;
  return handle.read(&byte, 1) == 1 ? byte : EOF;
}

int GetwFromHandle(ClientFile& handle) {
  int value;
  ssize_t r = handle.read(&value, sizeof value);
  if (r == static_cast<ssize_t>(sizeof value)) return value;
  if (r >= 0) errno = EIO;
  return EOF;
}

int UngetcToHandle(FILE* stream, const std::shared_ptr<HandleClientFile>& handle,
                   HandleReplacer& replacer, int c) {
  if (c == EOF) return EOF;
  StreamWrapperRef wrapper = GetUngetcHandle(handle, replacer);
  unsigned char byte = static_cast<unsigned char>(c);
  wrapper.wrapper->pushBack(byte);
  stream->_flags &= ~kStreamEofBit;
  return byte;
}

int FseekHandle(FILE* stream, ClientFile& handle, int64_t offset, int whence) {
  int saved = errno;
  errno = 0;
  (void)handle.lseek(offset, whence);  // the answer is errno, as the C library's fseek gives it
  if (errno != 0) return -1;
  stream->_flags &= ~kStreamEofBit;
  errno = saved;
  return 0;
}

int64_t FtellHandle(ClientFile& handle) { return handle.lseek(0, SEEK_CUR); }

int FgetposHandle(ClientFile& handle, int64_t* offset) {
  *offset = handle.lseek(0, SEEK_CUR);
  return 0;
}

int FsetposHandle(ClientFile& handle, int64_t offset) {
  (void)handle.lseek(offset, SEEK_SET);  // fsetpos reports success whatever the seek says
  return 0;
}

void RewindHandle(ClientFile& handle) { (void)handle.lseek(0, SEEK_SET); }

int FeofHandle(HandleClientFile& handle) {
  int saved = errno;
  bool atEnd = handle.atEof();
  errno = saved;
  return atEnd ? 1 : 0;
}

int FerrorHandle(FILE* stream, HandleClientFile& handle, bool streamBit) {
  if (!handle.errorText().empty()) return 1;
  return streamBit && (stream->_flags & kStreamErrorBit) ? 1 : 0;
}

void ClearerrStream(FILE* stream) {
  stream->_flags &= ~(kStreamEofBit | kStreamErrorBit);
  errno = 0;
}
