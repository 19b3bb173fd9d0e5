// The open flags of a stdio mode string, for the stream open interposers.
// Pure functions: no allocation, no C library calls, any thread.
#pragma once

struct StreamMode {
  bool valid = false;     // exactly one of "r", "w" and "a"
  int openFlags = 0;      // what open(2) gets for the mode
  bool writing = false;   // the stream may write ("w", "a" or "+")
  bool readOnly = false;  // "r" without "+"
};

// Scans `mode` up to its NUL or its first ",", so a ",ccs=" request is
// ignored. "r", "w", "a" and "+" choose the access mode; "w" adds
// O_CREAT|O_TRUNC, "a" O_CREAT|O_APPEND; "x" adds O_EXCL and "e"
// O_CLOEXEC, as the C library's fopen does, so that fopen(path, "wx") never
// truncates an existing file. Other letters ("b", "m", "c") are ignored.
[[nodiscard]] StreamMode ParseStreamMode(const char* mode);

// Whether a failure of the local fopen is the answer for the path, so the
// open back end must not be tried: the path exists locally but cannot be
// opened this way (EEXIST, EACCES, EPERM, EISDIR) or the process is out of
// descriptors or resources (ENFILE, EMFILE, EAGAIN). The open family uses
// the same list.
[[nodiscard]] bool IsFinalLocalOpenError(int error);
