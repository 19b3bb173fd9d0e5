// Built-in stand-ins of stdio entry points that some C libraries lack.
#include "libc/RealFunctions.h"

namespace tavo::builtin {

// The fortified scanner's flag only guards %n in writable formats; a C
// library without the fortified form scans as vfscanf does.
int __vfscanf_chk(FILE* stream, int flag, const char* format, va_list ap) {
  return real_vfscanf(stream, format, ap);
}

}  // namespace tavo::builtin
