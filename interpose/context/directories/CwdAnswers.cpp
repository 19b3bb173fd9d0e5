#include "interpose/context/directories/CwdAnswers.h"

#include <errno.h>
#include <stdlib.h>

#include <cstring>

#include "libc/LibcInternals.h"

namespace {

constexpr size_t kGetwdBuffer = 4096;

// The program frees these blocks, so they come from its allocator, not
// from the private one.
char* ProgramCopy(const std::string& text, size_t bytes) {
  auto* block = static_cast<char*>(malloc(bytes));
  if (!block) return nullptr;
  std::memcpy(block, text.c_str(), text.size() + 1);
  return block;
}

}  // namespace

char* AnswerGetcwd(const std::string& shown, char* buf, size_t size) {
  if (shown.empty()) return nullptr;
  if (!buf) {
    if (size != 0 && size <= shown.size()) {
      errno = ERANGE;
      return nullptr;
    }
    return ProgramCopy(shown, size != 0 ? size : shown.size() + 1);
  }
  if (shown.size() >= size) {
    errno = ERANGE;
    return nullptr;
  }
  std::memcpy(buf, shown.c_str(), shown.size() + 1);
  return buf;
}

char* AnswerGetwd(const std::string& shown, char* buf) {
  if (shown.empty()) return nullptr;
  if (shown.size() >= kGetwdBuffer) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(buf, shown.c_str(), shown.size() + 1);
  return buf;
}

char* AnswerCurrentDirName(const std::string& shown) {
  if (shown.empty()) return nullptr;
  return ProgramCopy(shown, shown.size() + 1);
}

char* AnswerGetcwdChk(const std::string& shown, char* buf, size_t size, size_t buflen) {
  if (shown.empty()) return nullptr;
  if (shown.size() >= buflen) __chk_fail();
  if (shown.size() >= size) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(buf, shown.c_str(), shown.size() + 1);
  return buf;
}
