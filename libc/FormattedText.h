// Text formatted with the C library's vsnprintf (which reaches no export of
// preload), held on the stack when short and on the private heap otherwise.
// For the paths that must print before stdio can be reached. Not copyable;
// size() is negative when the format could not be expanded.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include "libc/PrivateAlloc.h"

namespace tavo {

class FormattedText {
 public:
  FormattedText(const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    size_ = vsnprintf(local_, sizeof local_, format, copy);
    va_end(copy);
    if (size_ >= 0 && static_cast<size_t>(size_) >= sizeof local_) {
      text_ = static_cast<char*>(PrivateMalloc(static_cast<size_t>(size_) + 1));
      vsnprintf(text_, static_cast<size_t>(size_) + 1, format, ap);
    }
  }
  ~FormattedText() {
    if (text_ != local_) PrivateFree(text_);
  }
  FormattedText(const FormattedText&) = delete;
  FormattedText& operator=(const FormattedText&) = delete;

  const char* data() const { return text_; }
  int size() const { return size_; }

 private:
  char local_[1024];
  char* text_ = local_;
  int size_;
};

}  // namespace tavo
