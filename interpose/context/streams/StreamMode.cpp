#include "interpose/context/streams/StreamMode.h"

#include <errno.h>
#include <fcntl.h>

StreamMode ParseStreamMode(const char* mode) {
  bool read = false, write = false, append = false, update = false;
  int extra = 0;
  for (const char* p = mode; *p && *p != ','; ++p) {
    switch (*p) {
      case 'r': read = true; break;
      case 'w': write = true; break;
      case 'a': append = true; break;
      case '+': update = true; break;
      case 'x': extra |= O_EXCL; break;
      case 'e': extra |= O_CLOEXEC; break;
      default: break;
    }
  }
  StreamMode result;
  if (int(read) + int(write) + int(append) != 1) return result;
  result.valid = true;
  int access = update ? O_RDWR : (read ? O_RDONLY : O_WRONLY);
  result.openFlags = access | extra;
  if (write) result.openFlags |= O_CREAT | O_TRUNC;
  if (append) result.openFlags |= O_CREAT | O_APPEND;
  result.writing = write || append || access == O_WRONLY || access == O_RDWR;
  result.readOnly = read && !update;
  return result;
}

bool IsFinalLocalOpenError(int error) {
  switch (error) {
    case EEXIST:
    case EACCES:
    case EPERM:
    case EISDIR:
    case ENFILE:
    case EMFILE:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}
